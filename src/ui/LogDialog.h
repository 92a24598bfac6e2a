#pragma once
#include <map>
#include <string>

#include "ui/LogDialogBase.h"

// Sends the session log to the support desk as a ticket with the log attached.
class LogDialog : public LogDialogBase {
public:
    LogDialog();

    // The ticket form for the fields as they stand, with the log as it is now.
    std::map<std::string, std::string> ticketForm() const;

protected:
    void OnClickSendLog(wxCommandEvent& event) override;
    void message(const wxString& text);
};
