#pragma once
#include <cstddef>

class wxBitmap;

// The artwork compiled into the program as PNG data.
extern const unsigned char full_nerelio_grey_png[];
extern const std::size_t full_nerelio_grey_png_size;
extern const unsigned char FBloginbutton_png[];
extern const std::size_t FBloginbutton_png_size;
extern const unsigned char icon_about_png[];
extern const std::size_t icon_about_png_size;
extern const unsigned char icon_bw_png[];
extern const std::size_t icon_bw_png_size;
extern const unsigned char icon_systrail_png[];
extern const std::size_t icon_systrail_png_size;

// Each accessor decodes its image on first use (once, whichever thread gets there first) and
// returns the same bitmap for the rest of the run.
const wxBitmap& full_nerelio_grey_png_to_wx_bitmap();
const wxBitmap& FBloginbutton_png_to_wx_bitmap();
const wxBitmap& icon_about_png_to_wx_bitmap();
const wxBitmap& icon_bw_png_to_wx_bitmap();
