// The device watch asks isComputerPluggedin once a second. Without a change in the device folders
// a call is one non-blocking read of the inotify queue (about a microsecond); after a change it
// lists the device folder and reads the cables' sysfs attributes (below a millisecond with a few
// hundred entries and two USB-serial cables).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "computers/ComputerFactory.h"

namespace fs = std::filesystem;

namespace {

// A device folder of `entries` unrelated entries plus ttyUSB0 (an FTDI cable with an unknown
// serial) and ttyACM0, so the sysfs look-ups are part of the cost and nothing matches.
class FakeDevices {
public:
    explicit FakeDevices(int entries) {
        char pattern[] = "/tmp/nerelio-factory-bench.XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "dev");
        for (int i = 0; i < entries; ++i) std::ofstream(root / "dev" / ("tty" + std::to_string(i)));
        for (const char* tty : {"ttyUSB0", "ttyACM0"}) {
            std::ofstream(root / "dev" / tty);
            fs::path usb = root / "sys" / "devices" / "usb1" / (std::string("1-") + tty);
            fs::path intf = usb / "1-1:1.0";
            fs::create_directories(intf);
            std::ofstream(usb / "idVendor") << "0403\n";
            std::ofstream(usb / "serial") << "FT00AAAA\n";
            std::ofstream(intf / "bInterfaceNumber") << "00\n";
            fs::path driver = root / "sys" / "bus" / (std::string("drv-") + tty) /
                              (std::string(tty) == "ttyUSB0" ? "ftdi_sio" : "cdc_acm");
            fs::create_directories(driver);
            fs::create_directory_symlink(driver, intf / "driver");
            fs::create_directories(root / "sys" / "class" / "tty" / tty);
            fs::create_directory_symlink(intf, root / "sys" / "class" / "tty" / tty / "device");
        }
        setenv("NERELIO_DEV_DIR", (root / "dev").c_str(), 1);
        setenv("NERELIO_SYS_DIR", (root / "sys").c_str(), 1);
        setenv("NERELIO_LIBDC_PATH", "/nonexistent/libdivecomputer.so.0", 1);
    }
    // An entry that comes and goes, as a cable does.
    void toggle() {
        const fs::path cable = root / "dev" / "ttyUSB9";
        if (fs::exists(cable)) fs::remove(cable);
        else std::ofstream{cable};
    }
    ~FakeDevices() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

private:
    fs::path root;
};

void BM_IsComputerPluggedin(benchmark::State& state) {
    FakeDevices devices(static_cast<int>(state.range(0)));
    ComputerFactory factory;
    for (auto _ : state) benchmark::DoNotOptimize(factory.isComputerPluggedin());
}
BENCHMARK(BM_IsComputerPluggedin)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_IsComputerPluggedinAfterAChange(benchmark::State& state) {
    FakeDevices devices(static_cast<int>(state.range(0)));
    ComputerFactory factory;
    for (auto _ : state) {
        devices.toggle();
        benchmark::DoNotOptimize(factory.isComputerPluggedin());
    }
}
BENCHMARK(BM_IsComputerPluggedinAfterAChange)->Arg(50)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
