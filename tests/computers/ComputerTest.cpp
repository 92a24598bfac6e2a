/*
 * Checks what a Computer subclass inherits and how ComputerSupport builds its label. A subclass
 * that overrides nothing gets -1 from get_all_dives and _dump, with the text untouched and an
 * all-zero status. get_all_dives passes on whatever _get_all_dives returns and writes.
 */
#include <gtest/gtest.h>

#include "computers/Computer.h"
#include "computers/ComputerSupport.h"

namespace {

// Overrides nothing, so every call below reaches the base behaviour.
class BareComputer : public Computer {};

TEST(ComputerTest, BaseBehaviourLeavesTheTextAndReportsNothing) {
    BareComputer c;
    std::string xml = "as it was";
    EXPECT_EQ(c.get_all_dives(xml), -1);
    EXPECT_EQ(c._dump(xml), -1);
    EXPECT_EQ(xml, "as it was");
    c.cancel();
    ComputerStatus s = c.get_status();
    EXPECT_EQ(s.dives_read, 0);
    EXPECT_EQ(s.dives_total, 0);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.percent, 0);
}

TEST(ComputerTest, GetAllDivesReturnsTheOverridesResult) {
    struct Fixed : Computer {
        int _get_all_dives(std::string& xml) override {
            xml += "<x/>";
            return 7;
        }
    } c;
    std::string xml = "a";
    EXPECT_EQ(c.get_all_dives(xml), 7);
    EXPECT_EQ(xml, "a<x/>");
}

TEST(ComputerTest, LabelIsMakeBlankModel) {
    EXPECT_EQ(ComputerSupport("Suunto", "Emulator", "SUUNTO EMU", {"NO PORT NEEDED"}).label(),
              "Suunto Emulator");
    ComputerSupport empty;
    // Default make and model are empty, so the label is only the joining blank.
    EXPECT_EQ(empty.label(), " ");
    EXPECT_TRUE(empty.ports.empty());
}

}  // namespace
