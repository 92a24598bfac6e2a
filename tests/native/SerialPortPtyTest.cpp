/*
 * Drives the real serial port classes, DeviceMares and DeviceSuunto, against a pseudo-terminal.
 * The test plays the computer on the master side and reads the line settings and modem bits
 * through the pair's keeper descriptor. Each case gets a fresh PtyPair from the fixture. SetUp
 * empties the text log and the recorded traffic before the port under test is built, so each case
 * sees only what its own port logged. Opening matters as much as reading: several cases check what
 * the constructor sets, drains or reports before any read or write is made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <poll.h>
#include <thread>

#include "PtyPair.h"
#include "ScriptedDevice.h"
#include "core/Logger.h"
#include "native/DeviceMares.h"
#include "native/DeviceSuunto.h"

namespace {

using Clock = std::chrono::steady_clock;

// duration_cast truncates toward zero, so the lower bounds the cases check, such as 450, can only
// err on the strict side.
long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class SerialPortPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::clear();
        Logger::binData.clear();
        Logger::setLogLevel("DEBUG");
        // lines() gives -1 when TIOCMGET fails, which it does on a pseudo-terminal without the
        // preload library, and every modem-bit check below would then be meaningless.
        ASSERT_GE(pty.lines(), 0) << "the modem-line preload library is not loaded";
    }
    PtyPair pty;
};

TEST_F(SerialPortPtyTest, OpenRaisesDtrDropsRtsAndSetsLineFormat) {
    DeviceMares mares(pty.path);
    EXPECT_NE(mares.handle, 0);
    EXPECT_TRUE(mares.open_error().empty());
    // The mask keeps only the two lines, so equality with TIOCM_DTR means DTR is up and RTS is
    // down, whatever other bits are set.
    EXPECT_EQ(pty.lines() & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
    termios tio{};
    tcgetattr(pty.keeper, &tio);
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // No parity, one stop bit and no hardware flow control; together with CS8 this is 8N1.
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_TRUE(logHas("Creating DeviceMares on " + pty.path, "DEBUG"));
}

TEST_F(SerialPortPtyTest, ModemLines) {
    DeviceMares port(pty.path);
    port.set_rts(RTS_ON);
    EXPECT_TRUE(pty.lines() & TIOCM_RTS);
    EXPECT_TRUE(logHas("Changing RTS status to 0", "DEBUG"));
    port.set_dtr(DTR_OFF);
    // Dropping DTR leaves the RTS raised just before untouched, so the two lines are switched
    // independently.
    EXPECT_EQ(pty.lines() & (TIOCM_DTR | TIOCM_RTS), TIOCM_RTS);
    port.set_rts(RTS_OFF);
    EXPECT_FALSE(pty.lines() & TIOCM_RTS);
    EXPECT_TRUE(logHas("Changing RTS status to 1", "DEBUG"));
    EXPECT_TRUE(logHas("Changing DTR status to 1", "DEBUG"));
}

TEST_F(SerialPortPtyTest, SuuntoPortReadsOneByteAtATimeAndRecordsTraffic) {
    DeviceSuunto port(pty.path);
    termios tio{};
    tcgetattr(pty.keeper, &tio);
    EXPECT_EQ(cfgetospeed(&tio), B2400);
    // Pseudo-terminals drop the parity-enable bit; the rest of 8O1 shows.
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARODD | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8 | PARODD));
    EXPECT_EQ(tio.c_iflag, static_cast<tcflag_t>(IGNBRK));

    // The constructor may already have recorded traffic, as the draining case shows, so the list
    // is emptied again before counting.
    Logger::binData.clear();
    pty.send("0123456789");
    // The pause lets the ten bytes cross the pseudo-terminal before the read, so the single byte
    // returned is due to the port and not to late arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char buffer[10] = {0};
    // Ten bytes are asked for and one is given: buffer[1] stays zero and the other nine still wait
    // on the port's side.
    EXPECT_EQ(port.read_serial(buffer, 10, 0), 1);
    EXPECT_EQ(buffer[0], '0');
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(pty.pending(), 9);

    const unsigned char command[] = {0x08, 0xA5, 0xAD};
    EXPECT_EQ(port.write_serial(command, 3), 3);
    EXPECT_FALSE(pty.lines() & TIOCM_RTS);
    char sent[3];
    ASSERT_EQ(::read(pty.master, sent, 3), 3);
    EXPECT_EQ(std::string(sent, 3), "\x08\xA5\xAD");
    // Exactly two entries, in order, as upper-case hex: the read '0' is 0x30, and the write is the
    // three command bytes.
    ASSERT_EQ(Logger::binData.size(), 2u);
    EXPECT_EQ(Logger::binData[0].name, "READ");
    EXPECT_EQ(Logger::binData[0].data, "30");
    EXPECT_EQ(Logger::binData[1].name, "WRITE");
    EXPECT_EQ(Logger::binData[1].data, "08A5AD");
}

TEST_F(SerialPortPtyTest, SilentPortsTimeOut) {
    DeviceSuunto suunto(pty.path);
    unsigned char byte;
    auto start = Clock::now();
    // With nothing sent the Suunto port returns -3 rather than throwing; the bounds require at
    // least 450 ms with argument 0 and 1450 ms with argument 1.
    EXPECT_EQ(suunto.read_serial(&byte, 1, 0), -3);
    EXPECT_GE(msSince(start), 450);
    start = Clock::now();
    EXPECT_EQ(suunto.read_serial(&byte, 1, 1), -3);
    EXPECT_GE(msSince(start), 1450);
    suunto.close();

    DeviceMares mares(pty.path);
    start = Clock::now();
    try {
        // The Mares port throws instead of returning -3, logs at ERROR, and its wait stays under 5
        // s even though 10 is passed.
        mares.read_serial(&byte, 1, 10);
        ADD_FAILURE() << "no timeout";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Timeout while reading Mares device");
    }
    EXPECT_GE(msSince(start), 450);
    EXPECT_LT(msSince(start), 5000);  // the timeout argument is not used
    EXPECT_TRUE(logHas("Timeout while reading Mares device", "ERROR"));

    pty.send("abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char buffer[8];
    // A timeout leaves the Mares port usable, and it hands over all three waiting bytes in one
    // call, unlike the Suunto port's one byte per call.
    EXPECT_EQ(mares.read_serial(buffer, 8, 0), 3);
}

TEST_F(SerialPortPtyTest, BytesArrivingWhileTheLineSettlesAreDrained) {
    // Play a computer that chatters as soon as DTR comes up, after the input flush.
    std::thread chatter([this] {
        auto start = Clock::now();
        // Polls DTR every millisecond for up to 5 s and sends the two bytes as soon as the
        // constructor raises it, after its input flush.
        while (!(pty.lines() & TIOCM_DTR) && msSince(start) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pty.send("\x55\x66");
    });
    DeviceSuunto port(pty.path);
    chatter.join();
    // The constructor must have read the late bytes itself: nothing is left pending and both are
    // recorded as READ entries in arrival order.
    EXPECT_EQ(pty.pending(), 0);
    ASSERT_GE(Logger::binData.size(), 2u);
    EXPECT_EQ(Logger::binData[0].name, "READ");
    EXPECT_EQ(Logger::binData[0].data, "55");
    EXPECT_EQ(Logger::binData[1].data, "66");
}

TEST_F(SerialPortPtyTest, ClosingOnceLeavesNoHandle) {
    DeviceSuunto port(pty.path);
    Logger::clear();
    port.close();
    EXPECT_FALSE(port.handle.valid());
    EXPECT_FALSE(pty.lines() & TIOCM_DTR);
    // A second close on the already closed port must not log another closing, so exactly one line
    // is counted.
    port.close();
    int closings = 0;
    for (const std::string& line : Logger::logs)
        if (line.find("Closing handle") != std::string::npos) ++closings;
    EXPECT_EQ(closings, 1);
}

TEST_F(SerialPortPtyTest, PortsThatCannotBeOpenedSayWhy) {
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"/nonexistent/ttyUSB9", "No such file or directory"},
        {"/", "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Logger::clear();
        // The reason is the system's error text, e.g. "Cannot open the serial port / : Is a
        // directory".
        const std::string expected = "Cannot open the serial port " + c.path + " : " + c.reason;
        {
            DeviceSuunto port(c.path);
            EXPECT_EQ(port.open_error(), expected);
            EXPECT_FALSE(port.handle.valid());
            EXPECT_TRUE(logHas(expected, "ERROR"));
            unsigned char byte;
            // A port that failed to open reads as silence (-3) but refuses to write, throwing the
            // open error itself.
            EXPECT_EQ(port.read_serial(&byte, 1, 0), -3);
            const unsigned char command[] = {0x08, 0xA5, 0xAD};
            try {
                port.write_serial(command, 3);
                ADD_FAILURE() << "no error";
            } catch (const NRException& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
        // Nothing was opened, so there is nothing to close.
        EXPECT_FALSE(logHas("Closing handle"));

        DeviceMares mares(c.path);
        unsigned char byte;
        try {
            mares.read_serial(&byte, 1, 0);
            ADD_FAILURE() << "no error";
        } catch (const NRException& e) {
            // The Mares port throws its generic read error instead of repeating why the open
            // failed.
            EXPECT_STREQ(e.what(), "Error while reading Mares device");
        }
        EXPECT_THROW(mares.write_serial(&byte, 1), NRException);
    }
}

TEST_F(SerialPortPtyTest, PortWithoutAccessRightsHintsAtTheDialoutGroup) {
    char dir[] = "/tmp/nerelio-port-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ttyLocked";
    // Mode 0 leaves no permission bits, so any open by a non-root user fails with a permission
    // error.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Root opens anything, so the child gives its rights up first.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
            DeviceSuunto port(path);
            fprintf(stderr, "%s\n", port.open_error().c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Cannot open the serial port .*ttyLocked : Permission denied\\. .*'dialout' group");
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST_F(SerialPortPtyTest, ModemLineFailuresStayErrorsOnOtherDevices) {
    // Not a pseudo-terminal: the preload must not hide the failure.
    DeviceSuunto port("/dev/null");
    // /dev/null opens but is not a terminal: the failed line setup is only logged at INFO and
    // open_error stays empty.
    EXPECT_TRUE(port.open_error().empty());
    EXPECT_TRUE(logHas("Error while setting properties of Com port", "INFO"));
    try {
        port.set_rts(RTS_ON);
        ADD_FAILURE() << "no error";
    } catch (const NRException& e) {
        EXPECT_STREQ(e.what(), "Error setting RTS on COM Port");
    }
    EXPECT_THROW(port.set_dtr(DTR_ON), NRException);
    // Closing drops the descriptor even though the line could not be dropped.
    int fd = port.handle;
    ASSERT_GT(fd, 0);
    port.close();
    EXPECT_TRUE(logHas("Error caught while closing the COM port : Error setting DTR on COM Port",
                       "WARNING"));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(SerialPortPtyTest, LineThatKeepsSendingAtOpenIsLeftBehind) {
    // A computer (or a broken cable) that never stops sending must not hold the port's opening
    // for good: the discard gives up with a warning and the port is usable.
    struct Case {
        const char* name;
        std::function<ComDevice*(const std::string&)> make;
    };
    const Case cases[] = {
        {"Suunto", [](const std::string& p) { return new DeviceSuunto(p); }},
        {"Mares", [](const std::string& p) { return new DeviceMares(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger::clear();
        PtyPair line;
        std::atomic<bool> stop{false};
        std::thread chatter([&] {
            const std::string noise(16, '\x55');
            while (!stop) {
                pollfd p{line.master, POLLOUT, 0};
                // Polling with a 10 ms limit keeps a full pseudo-terminal buffer from blocking the
                // write, so the stop flag is still seen; a write error ends the thread.
                if (poll(&p, 1, 10) == 1 && ::write(line.master, noise.data(), noise.size()) < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The constructor must return while the thread is still sending, so the discard at opening
        // gives up after a limit, logs "kept sending" and leaves a valid handle.
        std::unique_ptr<ComDevice> port(c.make(line.path));
        stop = true;
        chatter.join();
        EXPECT_TRUE(port->handle.valid());
        EXPECT_TRUE(logHas("kept sending", "WARNING"));
        EXPECT_TRUE(port->open_error().empty());
    }
}

}  // namespace
