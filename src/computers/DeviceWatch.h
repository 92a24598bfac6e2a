#pragma once
#include <string>
#include <vector>

// Tells whether anything was added to or removed from the device folders since the last look,
// so a once-a-second check costs one non-blocking read instead of a folder scan. Uses inotify:
// it needs no daemon (udevd is missing in containers) and works on any folder, a test's too.
// Real device nodes appear on devtmpfs, which reports them; sysfs reports nothing, so the
// device nodes are what tells of a USB device's arrival.
class DeviceWatch {
public:
    struct Folder {
        std::string path;
        bool subfolders = false;  // its subfolders are watched too (/dev/bus/usb/001, ...)
    };

    // The first folder is the one that matters: when it cannot be watched, every look counts
    // as a change, so callers fall back to scanning each time. The others may come and go.
    explicit DeviceWatch(std::vector<Folder> folders);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Goes up by one each time a look finds something added or removed (or the queue overflowed,
    // or the watch is not working); callers rescan when it differs from what they saw last.
    // Without a change: one read() into a buffer on the stack, no allocation.
    unsigned long generation();
    // True while inotify watches the first folder.
    bool watching() const { return m_fd >= 0 && m_mainWatch >= 0; }

private:
    void addWatches();

    std::vector<Folder> m_folders;
    std::vector<int> m_watches;  // inotify watch per path, -1 where missing
    std::vector<std::string> m_paths;
    int m_fd = -1;
    int m_mainWatch = -1;
    unsigned long m_generation = 0;
};
