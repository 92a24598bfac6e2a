#pragma once
#include <wx/dialog.h>
#include <wx/webview.h>

#include <string>

// Facebook's OAuth client-side flow in an embedded web view: the access token is taken from the
// address of the redirect to the service's sign-in success page.
class FacbookAuthDialog : public wxDialog {
public:
    FacbookAuthDialog(wxWindow* parent, wxWindowID id = wxID_ANY, const wxString& title = "Facebook Authorization",
                      const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                      long style = wxDEFAULT_DIALOG_STYLE);

    std::string Token() const { return _token; }

    // The OAuth dialog address for the configured application and service.
    static std::string oauthAddress();
    // The token an address carries ("access_token=" up to the next "&"); empty when none.
    static std::string tokenIn(const std::string& address);

    void OnInitDialog(wxInitDialogEvent& event);
    void OnNaviagting(wxWebViewEvent& event);
    void OnLoaded(wxWebViewEvent& event);
    void OnError(wxWebViewEvent& event);

    wxWebView* webView() const { return _web_view; }

protected:
    wxWebView* _web_view = nullptr;
    std::string _token;
};
