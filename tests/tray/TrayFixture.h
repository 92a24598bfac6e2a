#pragma once
#include <wx/log.h>
#include <wx/menu.h>

#include <ostream>
#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "WxTestSupport.h"
#include "ui/PelagorTaskBarIcon.h"

// Error-log messages, kept instead of shown.
class LogRecorder : public wxLog {
public:
    std::vector<std::string> errors;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override;
};

// One menu entry as the user sees it.
struct MenuEntry {
    int id;
    std::string label;
    bool enabled;
    std::vector<MenuEntry> sub;
    int checked = -1;  // -1: not a check item
    bool operator==(const MenuEntry& o) const {
        return id == o.id && label == o.label && enabled == o.enabled && sub == o.sub && checked == o.checked;
    }
};
std::ostream& operator<<(std::ostream& out, const MenuEntry& e);
std::vector<MenuEntry> entries(wxMenu* menu);

// The tray icon as the agent makes it; a chosen entry is delivered as the toolkit delivers it.
class TrayIcon : public PelagorTaskBarIcon {
public:
    TrayIcon() : PelagorTaskBarIcon(wxTBI_CUSTOM_STATUSITEM) {}
    // Opens the menu and returns its entries; the menu is then kept until the next opening.
    std::vector<MenuEntry> open();
    void choose(int id);
    // Chooses a pending entry and waits until the resend it starts has ended and its outcome shows.
    void resend(int id);
    std::vector<int> pendingIndexes() const { return _pending_indexes; }

private:
    wxMenu* m_shown = nullptr;
};

// Each test: the stand-in service with its demo account, no dive computer, the windows as start-up
// makes them, a fake browser that notes what it is asked to open, boxes and error logs recorded.
class TrayTest : public ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string opened();
    // The browser is started in the background: waits until it has noted exactly `expected`.
    bool openedBecomes(const std::string& expected);
    // The upload made while the service was down, filed by the done button as pending.
    int offlineUpload(const std::string& xml);
    // The dive documents the service has received, in order.
    std::vector<std::string> uploadedDocuments();
    // Undoes pointAtClosedPort.
    void pointAtService();

    BoxRecorder recorder;
    LogRecorder* logs = nullptr;
    wxLog* m_oldLog = nullptr;
    std::string m_home;
    TrayIcon* tray = nullptr;
};
