#include "ui/EmbeddedImages.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/mstream.h>

namespace {

wxBitmap decodePng(const unsigned char* data, std::size_t size) {
    // The PNG handler may not be registered yet when the first window is built.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream in(data, size);
    wxImage image(in, wxBITMAP_TYPE_PNG);
    return wxBitmap(image);
}

}  // namespace

// Function-local statics are initialised exactly once, even when threads race to the first call.
const wxBitmap& full_nerelio_grey_png_to_wx_bitmap() {
    static const wxBitmap bitmap = decodePng(full_nerelio_grey_png, full_nerelio_grey_png_size);
    return bitmap;
}

const wxBitmap& FBloginbutton_png_to_wx_bitmap() {
    static const wxBitmap bitmap = decodePng(FBloginbutton_png, FBloginbutton_png_size);
    return bitmap;
}

const wxBitmap& icon_about_png_to_wx_bitmap() {
    static const wxBitmap bitmap = decodePng(icon_about_png, icon_about_png_size);
    return bitmap;
}

const wxBitmap& icon_bw_png_to_wx_bitmap() {
    static const wxBitmap bitmap = decodePng(icon_bw_png, icon_bw_png_size);
    return bitmap;
}
