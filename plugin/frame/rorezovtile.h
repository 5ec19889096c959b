#pragma once

// The built-in logo "rorezovtile": four teal tiles, drawn as an XPM image. The logo is drawn grey
// over the code; a dark tile there can pass for part of a finder pattern and keep scanners from
// reading the code, so the tiles stay mid-grey.

// clang-format off
static const char* const rorezovtile_xpm[] = {
"32 32 2 1",
"  c None",
"t c #1FA39A",
"                                ",
"                                ",
"   tttttttttttt  tttttttttttt   ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"   tttttttttttt  tttttttttttt   ",
"                                ",
"                                ",
"   tttttttttttt  tttttttttttt   ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"  ttttttttttttt  ttttttttttttt  ",
"   tttttttttttt  tttttttttttt   ",
"                                ",
"                                "};
// clang-format on
