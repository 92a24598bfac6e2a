#include "computers/DeviceWatch.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace {

const uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                         IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DeviceWatch::DeviceWatch(std::vector<Folder> folders) : m_folders(std::move(folders)) {
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    addWatches();
}

DeviceWatch::~DeviceWatch() {
    if (m_fd >= 0) ::close(m_fd);
}

void DeviceWatch::addWatches() {
    if (m_fd < 0) return;
    // Adding a folder watched already gives back its watch: only new folders are added.
    for (size_t i = 0; i < m_folders.size(); ++i) {
        const Folder& folder = m_folders[i];
        const int wd = inotify_add_watch(m_fd, folder.path.c_str(), kEvents);
        if (i == 0) m_mainWatch = wd;
        if (wd < 0 || !folder.subfolders) continue;
        DIR* dir = opendir(folder.path.c_str());
        if (!dir) continue;
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            inotify_add_watch(m_fd, (folder.path + "/" + entry->d_name).c_str(), kEvents);
        }
        closedir(dir);
    }
}

unsigned long DeviceWatch::generation() {
    if (!watching()) {
        // Nothing tells of changes: every look is one. Try again, the folder may have come.
        addWatches();
        return ++m_generation;
    }
    alignas(struct inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;  // EAGAIN: the queue is empty
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // Any entry added, removed or renamed, a folder gone, or events lost to an overflow.
            changed = true;
            if ((event->mask & IN_IGNORED) && event->wd == m_mainWatch) m_mainWatch = -1;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
    }
    if (!changed) return m_generation;
    // New folders (a USB bus, /dev/serial/by-id on the first cable) are watched from now on.
    addWatches();
    return ++m_generation;
}
