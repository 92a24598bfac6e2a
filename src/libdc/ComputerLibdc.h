#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "computers/FoundDevice.h"
#include "libdc/LibdcDeleter.h"
#include "libdc/LibdcLibrary.h"

// What the sample callback gathers for one dive.
struct sample_cb_data {
    std::string text;                   // the dive's sample elements
    uint32_t max_time = 0;              // seconds
    double min_temperature = 99999.0;   // 99999.0: no temperature sample seen
    std::exception_ptr error;           // first error of the callback, raised after the library returns
};

// Converts one sample value (0.9 layout, time already in seconds) into sample elements.
void sample_cb(dc_sample_type_t kind, const dc_sample_value_v9_t& value, sample_cb_data& data);

// The driver of every model that libdivecomputer reads. The library is opened by the
// constructor and stays open until the destructor; one download opens the device on the port,
// lets the library call back once per dive and converts each dive into the dive document.
class ComputerLibdc : public Computer {
public:
    // type: "LDC " followed by vendor and product (or the product alone); port: the port path.
    ComputerLibdc(const std::string& type, const std::string& port);
    ~ComputerLibdc() override;
    ComputerLibdc(const ComputerLibdc&) = delete;
    ComputerLibdc& operator=(const ComputerLibdc&) = delete;

    int _get_all_dives(std::string& xml) override;
    int _dump(std::string& dump) override;
    ComputerStatus get_status() override;

    // Every model the library knows, built once and kept for the process's life.
    static ComputerSupportList* support();

    // The model's devices present on its transports other than a serial cable: those the
    // library lists itself, then the Bluetooth LE ones a scan of up to scanMs finds. Throws
    // NRException with a message for the diver when nothing can be found and why is known.
    static std::vector<FoundDevice> findDevices(const std::string& type, int scanMs,
                                                const std::function<bool()>& cancelled);

    // Finds the descriptor for "vendor product" or a bare product; returns a library status.
    dc_status_t search(const std::string& name);

    // Called (through plain functions) by the library during a download.
    int dive_cb(const unsigned char* data, unsigned int size, const unsigned char* fingerprint,
                unsigned int fsize);
    void event_cb(dc_event_type_t kind, const void* data);
    // Parts of event_cb, called with m held.
    void on_progress(const dc_event_progress_t& progress);
    void on_devinfo(const dc_event_devinfo_t& info);
    int cancel_cb();
    // Keeps the first error raised inside a callback; it is raised again once the library returns.
    void recordCallbackError(std::exception_ptr error);
    bool hasCallbackError() const { return static_cast<bool>(callbackError); }

    std::string port;
    ComputerStatus status;
    // Declared before every handle of the library, so closed after the last of them.
    LibdcLibrary library;
    libdivecomputer_t libdc;
    LibdcPtr<dc_context_t> context;
    LibdcPtr<dc_descriptor_t> descriptor;
    uint32_t number = 0;
    std::string* output = nullptr;

protected:
    static ComputerSupportList* support_list;

private:
    // One dive's summary and samples into the document, each step logged.
    void doparse(const unsigned char* data, unsigned int size);
    void parseDateAndGases(LibdcPtr<dc_parser_t>& parser, std::string& doc);
    void parseWaterAndAir(LibdcPtr<dc_parser_t>& parser, std::string& doc);
    void parseSamples(LibdcPtr<dc_parser_t>& parser, std::string& doc);
    // One use of the device: the dives into xml, or the memory into dump.
    void dowork(std::string* xml, std::string* dump);
    // The stream, then the device on it; throws with a message for the diver.
    void openDevice();
    [[noreturn]] void bleOpenFailed(const char* product, dc_status_t rc);
    void registerHandlers();
    void downloadDump(std::string& dump);
    void downloadDives(std::string& xml);
    // Raises the first error of a callback, the device closed first.
    void raiseCallbackError();
    // Closes the device, then its stream; either may be closed already.
    void closeDevice();
    // The stream to the device for the port's transport; throws with a message for the diver.
    void openStream(const std::string& vendor, const std::string& product);
    void setState(int32_t state);
    // The device said it is this model: keeps the family's descriptor of it when it is not the
    // chosen one.
    void noteModel(unsigned int model);
    // Makes the model the device said it is the one to read; false when there is none.
    bool takeModelRead();

    LibdcPtr<dc_descriptor_t> readDescriptor;  // the model the device said it is, when another
    std::exception_ptr callbackError;
    // The device is declared after its stream: it is closed first.
    LibdcPtr<dc_iostream_t> stream;
    LibdcPtr<dc_device_t> device;
};
