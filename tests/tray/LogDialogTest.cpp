#include "TrayFixture.h"

#include <wx/uiaction.h>

#include "core/Encoding.h"
#include "core/Logger.h"
#include "engine/Pelagor.h"
#include "ui/LogDialog.h"

namespace {

class SendLogTest : public TrayTest {
protected:
    // The dialog the tray's "Send Log" opens.
    LogDialog* openFromTray() {
        tray->open();
        tray->choose(PelagorTaskBarIcon::PU_LOG);
        // The short pump gives the menu choice time to create and show the dialog. A LogDialog
        // that is closed but not yet destroyed is hidden, so it is skipped; nullptr means no shown
        // dialog was found.
        pump(100);
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<LogDialog*>(w))
                if (d->IsShown()) return d;
        return nullptr;
    }
    void send(LogDialog* dialog) {
        // The event carries the button's id and object and goes to the button's own handlers, so
        // the dialog's send handler runs at once, without a mouse click.
        wxCommandEvent click(wxEVT_BUTTON, dialog->sendButton->GetId());
        click.SetEventObject(dialog->sendButton);
        dialog->sendButton->ProcessWindowEvent(click);
    }
};

TEST_F(SendLogTest, FieldsAreCheckedInOrder) {
    struct Case {
        const char* email;
        const char* subject;
        const char* message;
        const char* box;
    };
    // Each case leaves only one field wrong, so only that field's box may appear. The
    // nine-character message is still refused, while the ten-character one in
    // TicketCarriesTheLogAndTheUser goes through.
    const Case cases[] = {
        {"", "", "", "Please specify an email"},
        {"diver@example.com", "", "", "Please specify a subject"},
        {"diver@example.com", "Upload fails", "", "Please specify a message or type a more longer message"},
        {"diver@example.com", "Upload fails", "123456789", "Please specify a message or type a more longer message"},
    };
    LogDialog* dialog = openFromTray();
    ASSERT_NE(dialog, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        // Cleared each round, so the single box counted here comes from this press alone.
        recorder.boxes.clear();
        dialog->emailText->SetValue(c.email);
        dialog->subjectText->SetValue(c.subject);
        dialog->messageText->SetValue(c.message);
        send(dialog);
        ASSERT_EQ(recorder.boxes.size(), 1u);
        EXPECT_EQ(recorder.boxes[0].caption, "Pelagor");
        EXPECT_EQ(recorder.boxes[0].message, c.box);
        EXPECT_TRUE(dialog->IsShown());
    }
    // No refused send may reach the desk service at all.
    EXPECT_TRUE(recorded("/desk/").empty());
    dialog->Destroy();
}

TEST_F(SendLogTest, TicketCarriesTheLogAndTheUser) {
    // The stored e-mail prefills the dialog's e-mail field, as checked below.
    Pelagor::writeProfile("login_email", "diver@example.com");
    ASSERT_TRUE(Pelagor::instance()->login_email(kDemoEmail, kDemoPassword));
    std::string userId = Pelagor::instance()->getLogedUserId();
    LogDialog* dialog = openFromTray();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(utf8(dialog->emailText->GetValue()), "diver@example.com");
    screenshot(dialog, "send-log-dialog");

    // A non-ASCII character and a percent sign, which must come back in the form byte for byte.
    dialog->subjectText->SetValue(wxString::FromUTF8("Upload fails \xC3\xA0 50%"));
    dialog->messageText->SetValue("1234567890");
    // Appended just before the log is read, so the attachment must hold the log as it stood at the
    // press, including this last line.
    Logger::append(std::string("a line just before sending: \xE2\x82\xAC"));
    std::string logAtSend = Pelagor::logToSend();
    send(dialog);

    auto tickets = recorded("/desk/api/v1/tickets.json");
    ASSERT_EQ(tickets.size(), 1u);
    auto& form = tickets[0].values;
    EXPECT_EQ(form["email"], "diver@example.com");
    EXPECT_EQ(form["ticket[subject]"], "Upload fails \xC3\xA0 50%");
    // The user id of the signed-in account follows the typed message.
    EXPECT_EQ(form["ticket[message]"], "1234567890\n User_id = " + userId);
    EXPECT_EQ(form["ticket[attachments][][name]"], "log.txt");
    EXPECT_EQ(form["ticket[attachments][][content_type]"], "text/plain");
    // The log as it stood when the button was pressed, byte for byte, the home folder written as ~.
    EXPECT_EQ(base64_decode(form["ticket[attachments][][data]"]), logAtSend);
    EXPECT_EQ(count("tickets"), 1);

    ASSERT_EQ(recorder.boxes.size(), 1u);
    EXPECT_EQ(recorder.boxes[0].message, "Your report has been sent\n We\xE2\x80\x99ll be in touch soon !");
}

TEST_F(SendLogTest, ChosenAgainBringsTheOpenDialogForward) {
    auto shown = [] {
        int count = 0;
        for (wxWindow* w : wxTopLevelWindows)
            if (dynamic_cast<LogDialog*>(w) && w->IsShown()) ++count;
        return count;
    };
    LogDialog* dialog = openFromTray();
    ASSERT_NE(dialog, nullptr);
    dialog->subjectText->SetValue("half typed");
    // Choosing the entry again with the dialog open makes no new dialog, and the half-typed text
    // is kept.
    for (int i = 0; i < 5; ++i) openFromTray();
    EXPECT_EQ(shown(), 1);
    EXPECT_EQ(utf8(dialog->subjectText->GetValue()), "half typed");

    // Once it is closed, the entry makes a fresh one.
    wxWindowID id = dialog->GetId();
    dialog->Close();
    // Waiting until the id is no longer found proves the closed dialog was destroyed, not just
    // hidden.
    ASSERT_TRUE(pumpUntil([id] { return wxWindow::FindWindowById(id) == nullptr; }, 5000));
    dialog = openFromTray();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(utf8(dialog->subjectText->GetValue()), "");
    EXPECT_EQ(shown(), 1);
    dialog->Destroy();
}

TEST_F(SendLogTest, SignedOutUserIdIsEmpty) {
    LogDialog* dialog = openFromTray();
    ASSERT_NE(dialog, nullptr);
    dialog->emailText->SetValue("diver@example.com");
    dialog->subjectText->SetValue("s");
    dialog->messageText->SetValue("ten chars!");
    // The form is built without sending: signed out, the suffix is still added, with nothing after
    // the equals sign.
    EXPECT_EQ(dialog->ticketForm()["ticket[message]"], "ten chars!\n User_id = ");
    dialog->Destroy();
}

TEST_F(SendLogTest, RefusedOrUnreachableDeskKeepsTheDialog) {
    LogDialog* dialog = openFromTray();
    ASSERT_NE(dialog, nullptr);
    dialog->emailText->SetValue("diver@example.com");
    dialog->subjectText->SetValue("Upload fails");
    dialog->messageText->SetValue("It stops at 50 per cent");
    // The desk first answers 500, then is unreachable; both must leave the dialog open with its
    // text.
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "desk unreachable" : "desk refuses");
        logs->errors.clear();
        if (down)
            pointAtClosedPort();
        else
            replyWith("/desk/", 500, "{}", 1);
        send(dialog);
        // Flushed so the error reaches the captured logs before it is checked.
        wxLog::FlushActive();
        EXPECT_EQ(logs->errors, std::vector<std::string>{"Your report cannot be sent yet."});
        EXPECT_TRUE(recorder.boxes.empty());
        EXPECT_TRUE(dialog->IsShown());
        EXPECT_EQ(utf8(dialog->messageText->GetValue()), "It stops at 50 per cent");
    }
    // Neither failure may leave a ticket on the desk service.
    EXPECT_EQ(count("tickets"), 0);
    dialog->Destroy();
}

TEST_F(SendLogTest, EscapeAndCancelCloseWithoutSending) {
    struct Case {
        const char* how;
        std::function<void(LogDialog*)> close;
    } cases[] = {
        {"Cancel button", [](LogDialog* d) {
             wxCommandEvent click(wxEVT_BUTTON, d->cancelButton->GetId());
             click.SetEventObject(d->cancelButton);
             d->cancelButton->ProcessWindowEvent(click);
         }},
        // A real key press, with the pointer over the dialog so the key goes there.
        {"Escape key", [](LogDialog* d) {
             // Focus and a pointer over the text field make the simulated key go to this dialog;
             // the pumps let each take effect first.
             d->messageText->SetFocus();
             pump(100);
             wxUIActionSimulator input;
             wxRect r = d->messageText->GetScreenRect();
             input.MouseMove(r.x + r.width / 2, r.y + r.height / 2);
             pump(100);
             input.Char(WXK_ESCAPE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        LogDialog* dialog = openFromTray();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(utf8(dialog->cancelButton->GetLabel()), "Cancel");
        dialog->emailText->SetValue("diver@example.com");
        dialog->subjectText->SetValue("Upload fails");
        dialog->messageText->SetValue("It stops at 50 per cent");
        wxWindowID id = dialog->GetId();
        c.close(dialog);
        // Closed means gone: each "Send Log" makes a new dialog.
        EXPECT_TRUE(pumpUntil([id] { return wxWindow::FindWindowById(id) == nullptr; }, 5000));
        EXPECT_TRUE(recorder.boxes.empty());
    }
    EXPECT_TRUE(recorded("/desk/").empty());
}

}  // namespace
