/*
 * Builds a model record from moved-in texts, keeping transports at its serial default, and labels
 * it as make and model joined by one space.
 */
#include "computers/ComputerSupport.h"

#include <utility>

ComputerSupport::ComputerSupport(std::string make_, std::string model_, std::string type_,
                                 std::vector<std::string> ports_)
    : make(std::move(make_)), model(std::move(model_)), type(std::move(type_)),
      ports(std::move(ports_)) {}

std::string ComputerSupport::label() const { return make + " " + model; }
