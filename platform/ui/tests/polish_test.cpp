// Looks and keys of the dialogs: child dialogs centred on their owner, list box tab stops,
// captions with a line break, mnemonics.
#include <vector>

#include "sample_fixture.h"
#include "vorn/ui/display.h"
#include "win/gdi.h"

using namespace win;
using vorn::ui::DialogView;
using vorn::ui::Image;

namespace {

// Columns of r holding a pixel other than `back`, as runs [start, end).
std::vector<std::pair<int, int>> inkRuns(const Image& img, RECT r, uint32_t back, bool columns) {
  std::vector<std::pair<int, int>> runs;
  int a0 = columns ? r.left : r.top, a1 = columns ? r.right : r.bottom;
  int b0 = columns ? r.top : r.left, b1 = columns ? r.bottom : r.right;
  int start = -1;
  for (int a = a0; a <= a1; ++a) {
    bool ink = false;
    for (int b = b0; a < a1 && b < b1 && !ink; ++b) ink = (columns ? img.at(a, b) : img.at(b, a)) != back;
    if (ink && start < 0) start = a;
    if (!ink && start >= 0) {
      runs.emplace_back(start, a);
      start = -1;
    }
  }
  return runs;
}

Image render(HWND dlg) {
  Image img;
  EXPECT_TRUE(vorn::ui::RenderWindow(dlg, img));
  return img;
}

}  // namespace

class Polish : public SampleProgram {
 protected:
  // Opens the controls dialog, runs `body` on it, closes it and the program.
  void onControls(std::function<void(DialogView&)> body) {
    drv.on(100, [](DialogView& d) { d.click(1004); });
    drv.on(130, [body](DialogView& d) {
      body(d);
      EndDialog(d.hwnd(), IDOK);
    });
    drv.answerBox(2001, IDYES);
    drv.on(100, [](DialogView& d) { d.click(1007); });
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(drv.ok()) << drv.report();
  }
};

TEST_F(Polish, ChildDialogsOpenCentredOnTheirOwner) {
  RECT main{}, level1{}, level2{};
  drv.on(100, [&](DialogView& d) {
    GetWindowRect(d.hwnd(), &main);
    d.click(1001);
  });
  drv.on(101, [&](DialogView& d) {
    GetWindowRect(d.hwnd(), &level1);
    d.click(1101);
  });
  drv.on(102, [&](DialogView& d) {
    GetWindowRect(d.hwnd(), &level2);
    d.click(2);
  });
  drv.on(101, [](DialogView& d) { d.click(2); });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  // Templates put them at (20, 20) and (40, 40); each opens centred on the one that owns it.
  EXPECT_EQ(level1.left, (main.left + main.right - 300) / 2);
  EXPECT_EQ(level1.top, (main.top + main.bottom - 120) / 2);
  EXPECT_EQ(level1.right - level1.left, 300);
  EXPECT_EQ(level2.left, level1.left);
  EXPECT_EQ(level2.top, level1.top);
}

TEST_F(Polish, ListBoxColumnsFollowTheTabStops) {
  onControls([](DialogView& d) {
    HWND list = GetDlgItem(d.hwnd(), 1315);
    MoveWindow(list, 10, 300, 580, 40, TRUE);
    SendMessage(list, LB_RESETCONTENT, 0, 0);
    SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("x\tx\tx"));
    SendMessage(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("x\tx"));
    const int stops[2] = {100, 200};
    EXPECT_TRUE(SendMessage(list, LB_SETTABSTOPS, 2, reinterpret_cast<LPARAM>(stops)));
    Image img = render(d.hwnd());
    // Row 0: three x at the start, at stop 1 and at stop 2 (equal spacing, same glyph).
    auto row0 = inkRuns(img, RECT{12, 302, 580, 316}, 0xFFFFFF, true);
    ASSERT_EQ(row0.size(), 3u);
    const int step = row0[1].first - row0[0].first;
    EXPECT_EQ(row0[2].first - row0[1].first, step);
    EXPECT_GT(step, 100);  // 100 dialog units: more than 100 pixels in any usual font
    EXPECT_LT(step, 300);
    // Evenly spaced stops of 40 units: the x after the tab lands at 40/100 of that step.
    const int every[1] = {40};
    EXPECT_TRUE(SendMessage(list, LB_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(every)));
    img = render(d.hwnd());
    auto row1 = inkRuns(img, RECT{12, 318, 580, 332}, 0xFFFFFF, true);
    ASSERT_EQ(row1.size(), 2u);
    EXPECT_NEAR(row1[1].first - row1[0].first, step * 40 / 100, 1);
    // Stops must ascend.
    const int bad[2] = {200, 100};
    EXPECT_FALSE(SendMessage(list, LB_SETTABSTOPS, 2, reinterpret_cast<LPARAM>(bad)));
  });
}

TEST_F(Polish, ACaptionWithALineBreakIsTwoLinesOrOneNeverAGlyph) {
  onControls([](DialogView& d) {
    HWND ok = GetDlgItem(d.hwnd(), IDOK);
    const RECT inner{14, 333, 126, 371};
    // Tall enough: two lines, one above the other.
    MoveWindow(ok, 10, 330, 120, 44, TRUE);
    SetWindowText(ok, "Install\nFirmware");
    Image two = render(d.hwnd());
    auto bands = inkRuns(two, inner, 0xE1E1E1, false);
    ASSERT_EQ(bands.size(), 2u);
    // Too low for two: the same picture as with a blank.
    MoveWindow(ok, 10, 350, 120, 20, TRUE);
    SetWindowText(ok, "Install\nFirmware");
    Image broken = render(d.hwnd());
    SetWindowText(ok, "Install Firmware");
    Image blank = render(d.hwnd());
    EXPECT_EQ(broken.pixels, blank.pixels);
  });
}

TEST_F(Polish, MnemonicIsUnderlinedAndItsLetterClicks) {
  drv.on(100, [](DialogView& d) { d.click(1004); });
  drv.on(130, [](DialogView& d) {
    HWND ok = GetDlgItem(d.hwnd(), IDOK);
    SetWindowText(ok, "Yes");
    Image plain = render(d.hwnd());
    SetWindowText(ok, "&Yes");
    Image marked = render(d.hwnd());
    // The pictures differ only in the underline: one or two rows below the letters.
    std::vector<int> rows;
    for (int y = 350; y < 370; ++y)
      for (int x = 10; x < 100; ++x)
        if (plain.at(x, y) != marked.at(x, y)) {
          if (rows.empty() || rows.back() != y) rows.push_back(y);
        }
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.back() - rows.front(), 1);
    EXPECT_EQ(d.text(IDOK), "&Yes");
    d.key('Y');  // the letter alone: no text field has the focus
  });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  auto& t = trace();
  EXPECT_NE(std::find(t.begin(), t.end(), "130 returned 1"), t.end());
}
