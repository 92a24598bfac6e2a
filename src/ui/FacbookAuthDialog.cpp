/*
 * Signs the diver in with Facebook in an embedded web view and catches the access token from the
 * address the sign-in redirects to. Showing the dialog loads the OAuth address built from the
 * installation settings; each navigation is searched for the token, and the first page load after
 * one is found ends the modal dialog with wxID_OK. A web engine signal lets a certificate the
 * engine refused through when it verifies against the installation's CA bundle, then reloads the
 * page.
 */
#include "ui/FacbookAuthDialog.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <wx/sizer.h>

#include "core/InstallSettings.h"
#include "core/Logger.h"
#include "platform/GlibHandles.h"
#include "ui/AgentLook.h"

namespace {

// Takes the explicit byte length, so the copy does not depend on a terminating zero.
std::string toUtf8(const wxString& text) {
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

std::string escaped(const std::string& text) {
    // A null result gives an empty string.
    char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string result = out ? out : "";
    curl_free(out);
    return result;
}

// A certificate the web engine refused is let through only when it verifies, for the host it
// was presented by, against the CA bundle the installation trusts for the service; the same trust
// the service client uses. Without such a bundle the engine's own verdict stands.
bool trustedByInstallation(const char* address, GTlsCertificate* certificate, std::string& host) {
    // No bundle configured, or no certificate or address, leaves the engine's verdict standing.
    std::string bundle = InstallSettings::get("CA_BUNDLE");
    if (bundle.empty() || !certificate || !address) return false;
    // Port 443 is used only when the address names none; the host comes from the parsed address,
    // so the certificate is checked against the host it was presented for.
    GObjectPtr<GSocketConnectable> identity(g_network_address_parse_uri(address, 443, nullptr));
    if (!identity) return false;
    host = g_network_address_get_hostname(G_NETWORK_ADDRESS(identity.get()));
    GObjectListPtr authorities(g_tls_certificate_list_new_from_file(bundle.c_str(), nullptr));
    bool trusted = false;
    // g_tls_certificate_verify answers the problems it found as flags, so zero means it verified;
    // the loop stops at the first authority that accepts it.
    for (GList* a = authorities.get(); a && !trusted; a = a->next)
        trusted = g_tls_certificate_verify(certificate, identity.get(), G_TLS_CERTIFICATE(a->data)) == 0;
    return trusted;
}

// The two engine calls are looked up at run time: the toolkit's web view brings the engine in,
// its development headers are not needed for these.
gboolean onTlsErrors(GObject* view, const char* address, GTlsCertificate* certificate, GTlsCertificateFlags,
                     gpointer data) {
    using GetContext = void* (*)(void*);
    using AllowCertificate = void (*)(void*, GTlsCertificate*, const char*);
    // RTLD_DEFAULT searches the libraries already loaded; without either function the signal is
    // left to the engine.
    auto getContext = reinterpret_cast<GetContext>(dlsym(RTLD_DEFAULT, "webkit_web_view_get_context"));
    auto allow = reinterpret_cast<AllowCertificate>(
        dlsym(RTLD_DEFAULT, "webkit_web_context_allow_tls_certificate_for_host"));
    std::string host;
    if (!getContext || !allow || !trustedByInstallation(address, certificate, host)) return FALSE;
    // The exception is granted for this host in the view's context, so the retried load passes.
    allow(getContext(view), certificate, host.c_str());
    auto* dialog = static_cast<FacbookAuthDialog*>(data);
    wxString retry = wxString::FromUTF8(address);
    // The retry runs after the signal handler returns, not inside the engine's callback; TRUE
    // tells the engine the failure was handled.
    dialog->CallAfter([dialog, retry] { dialog->webView()->LoadURL(retry); });
    return TRUE;
}

}  // namespace

FacbookAuthDialog::FacbookAuthDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                                     const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
    SetSizeHints(wxSize(400, -1), wxDefaultSize);
    _web_view = wxWebView::New(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(800, 600));
    // With no native backend the TLS exception is not installed and refused certificates simply
    // fail.
    if (GObject* native = static_cast<GObject*>(_web_view->GetNativeBackend()))
        g_signal_connect(native, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), this);

    _web_view->Bind(wxEVT_WEBVIEW_NAVIGATING, &FacbookAuthDialog::OnNaviagting, this);
    // The same handler takes both events, so a token is caught whichever of them carries the
    // redirect address.
    _web_view->Bind(wxEVT_WEBVIEW_NAVIGATED, &FacbookAuthDialog::OnNaviagting, this);
    _web_view->Bind(wxEVT_WEBVIEW_LOADED, &FacbookAuthDialog::OnLoaded, this);
    _web_view->Bind(wxEVT_WEBVIEW_ERROR, &FacbookAuthDialog::OnError, this);
    Bind(wxEVT_INIT_DIALOG, &FacbookAuthDialog::OnInitDialog, this);

    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(_web_view, 3, wxALL, 1);
    SetSizer(sizer);
    Layout();
    sizer->Fit(this);
    Centre(wxBOTH);
    AgentLook::dress(this);
}

// Gives FACEBOOK_WEB + dialog/oauth?client_id=<escaped app
// id>&response_type=token&redirect_uri=<escaped SERVICE_WEB + connect/login_success.html>;
// response_type=token asks for the token in the redirect address itself.
std::string FacbookAuthDialog::oauthAddress() {
    return InstallSettings::get("FACEBOOK_WEB") + "dialog/oauth?client_id=" +
           escaped(InstallSettings::get("FACEBOOK_APP_ID")) + "&response_type=token&redirect_uri=" +
           escaped(InstallSettings::get("SERVICE_WEB") + "connect/login_success.html");
}

// For "...#access_token=abc&expires_in=60" it answers "abc"; it answers empty when the marker or a
// following '&' is missing.
std::string FacbookAuthDialog::tokenIn(const std::string& address) {
    static const std::string marker = "access_token=";
    size_t start = address.find(marker);
    if (start == std::string::npos) return std::string();
    start += marker.size();
    size_t end = address.find('&', start);
    if (end == std::string::npos) return std::string();
    return address.substr(start, end - start);
}

void FacbookAuthDialog::OnInitDialog(wxInitDialogEvent& event) {
    // Clearing the token keeps a reused dialog from closing on the previous sign-in's token.
    _token.clear();
    _web_view->LoadURL(wxString::FromUTF8(oauthAddress()));
    // Skip lets the dialog's default initialisation run as well.
    event.Skip();
}

void FacbookAuthDialog::OnNaviagting(wxWebViewEvent& event) {
    std::string address = toUtf8(event.GetURL());
    if (address.find("access_token=") == std::string::npos) return;
    std::string token = tokenIn(address);
    // An empty token leaves an earlier one in place.
    if (!token.empty()) _token = token;
}

void FacbookAuthDialog::OnLoaded(wxWebViewEvent&) {
    // Waiting for the page load before closing lets the redirect finish; the IsModal check keeps
    // EndModal from being called on a dialog not shown modally.
    if (!_token.empty() && IsModal()) EndModal(wxID_OK);
}

void FacbookAuthDialog::OnError(wxWebViewEvent& event) {
    Logger::append("Facebook sign-in page failed to load: " + toUtf8(event.GetString()));
}
