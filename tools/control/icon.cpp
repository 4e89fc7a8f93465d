/*
 * Draws the icon with GDI into two bitmaps, a mask and a colour picture, and joins them into one
 * HICON. Both passes go through drawPicture with the same size, so the mask's opaque area and the
 * coloured disc match pixel for pixel.
 */
#include "tools/control/icon.h"

namespace bwcontrol {

namespace {

// Draws the picture into dc at size x size: the disc, then the bars.
void drawPicture(HDC dc, int size, COLORREF disc, COLORREF bars) {
    HBRUSH discBrush = CreateSolidBrush(disc);
    HPEN none = static_cast<HPEN>(GetStockObject(NULL_PEN));
    HGDIOBJ oldPen = SelectObject(dc, none);
    HGDIOBJ oldBrush = SelectObject(dc, discBrush);
    // With the null pen, shapes end one pixel short at the right and bottom; the extra 1 here and
    // in Rectangle makes up for it.
    Ellipse(dc, 0, 0, size + 1, size + 1);
    HBRUSH barBrush = CreateSolidBrush(bars);
    SelectObject(dc, barBrush);
    // At size 16 the bars are 2 wide, start at x 4, 8 and 12, and rise 3, 6 and 9 pixels from row
    // 12.
    const int width = size / 7 > 1 ? size / 7 : 1;
    const int bottom = size * 3 / 4;
    const int heights[] = {size / 5, size * 2 / 5, size * 3 / 5};
    for (int i = 0; i < 3; ++i) {
        const int left = size / 4 + i * (width + width / 2 + 1);
        Rectangle(dc, left, bottom - heights[i], left + width + 1, bottom + 1);
    }
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(discBrush);
    DeleteObject(barBrush);
}

}  // namespace

HICON makeBrightwaveIcon(int size, bool on) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    // Made from the screen DC, since a new memory DC holds a monochrome bitmap and would give
    // another.
    HBITMAP color = CreateCompatibleBitmap(screen, size, size);
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ReleaseDC(nullptr, screen);

    // The mask: white (transparent) everywhere but the disc.
    HGDIOBJ old = SelectObject(dc, mask);
    RECT all = {0, 0, size, size};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    drawPicture(dc, size, RGB(0, 0, 0), RGB(0, 0, 0));
    // The colour: black outside the disc, so that the mask shows through.
    SelectObject(dc, color);
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    drawPicture(dc, size, on ? RGB(0x1f, 0x6f, 0xc5) : RGB(0x8c, 0x8c, 0x8c),
                RGB(0xff, 0xff, 0xff));
    SelectObject(dc, old);
    DeleteDC(dc);

    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    HICON icon = CreateIconIndirect(&info);
    // CreateIconIndirect copies both bitmaps, so these are still ours to delete.
    DeleteObject(mask);
    DeleteObject(color);
    return icon;
}

}  // namespace bwcontrol
