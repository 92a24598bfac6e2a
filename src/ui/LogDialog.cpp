/*
 * Builds a support ticket from the dialog's three fields, attaches the current session log
 * base64-encoded, and posts it through the engine singleton. The constructor prefills the e-mail
 * from the stored login profile. The send handler checks the fields and builds the form with
 * ticketForm. On a 200 answer it hides, thanks the user and destroys itself; otherwise it logs an
 * error and stays open for another try.
 */
#include "ui/LogDialog.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"

namespace {

// Copies exactly the byte count the buffer reports, so the string never carries a trailing
// terminator.
std::string toUtf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

}  // namespace

LogDialog::LogDialog() : LogDialogBase(nullptr) {
    std::string email = Pelagor::readProfile("login_email");
    if (!email.empty()) emailText->ChangeValue(wxString::FromUTF8(email.data(), email.size()));
    // Each "Send Log" makes a new dialog, so a closed one goes away instead of piling up hidden.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
}

void LogDialog::message(const wxString& text) {
    wxMessageDialog box(this, text, "Pelagor", wxOK | wxCENTRE);
    box.ShowModal();
}

std::map<std::string, std::string> LogDialog::ticketForm() const {
    std::string log = Pelagor::logToSend();
    std::map<std::string, std::string> form;
    form["email"] = toUtf8(emailText->GetValue());
    form["ticket[subject]"] = toUtf8(subjectText->GetValue());
    // The signed-in user's id rides at the end of the message text, since the form has no field of
    // its own for it.
    form["ticket[message]"] = toUtf8(messageText->GetValue()) + "\n User_id = " + Pelagor::instance()->getLogedUserId();
    form["ticket[attachments][][name]"] = "log.txt";
    form["ticket[attachments][][data]"] =
        base64_encode(reinterpret_cast<const unsigned char*>(log.data()), static_cast<unsigned int>(log.size()));
    form["ticket[attachments][][content_type]"] = "text/plain";
    return form;
}

void LogDialog::OnClickSendLog(wxCommandEvent&) {
    // Each check returns at the first empty field, so the user sees one message per press.
    if (emailText->GetValue().empty()) return message("Please specify an email");
    if (subjectText->GetValue().empty()) return message("Please specify a subject");
    // Fewer than ten characters counts as no message: "Help me" (7) is refused.
    if (messageText->GetValue().length() < 10)
        return message("Please specify a message or type a more longer message");
    if (Pelagor::instance()->send_log(ticketForm()) == 200) {
        Hide();
        message(wxString::FromUTF8("Your report has been sent\n We\xE2\x80\x99ll be in touch soon !"));
        // Each "Send Log" makes a new dialog; a sent one is not used again.
        Destroy();
        return;
    }
    wxLogError("Your report cannot be sent yet.");
}
