// The reference for the agent's launch time: the least a wxWidgets program does to show a window
// (a frame with one label), started and timed the same way by scripts/measure-ui.sh.
#include <wx/wx.h>

class MinimalApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Minimal", wxDefaultPosition, wxSize(420, 300));
        new wxStaticText(frame, wxID_ANY, "A minimal wxWidgets window");
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP(MinimalApp);
