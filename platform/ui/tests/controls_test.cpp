// Controls of the sample program's dialog: template state, properties, grids, events, tab order.
#include "sample_fixture.h"

using namespace win;
using vorn::ui::DialogView;

namespace {
// Drives the sample program's controls dialog through a scripted driver and checks what the
// controls report back. Each test queues steps with drv.on(), keyed by dialog number: open()
// clicks control 1004 in dialog 100 to reach dialog 130, and the test adds its own steps for 130.
// Nothing in those steps runs until run() is called, in finish() or at the end of the test, so the
// queueing order is the order of the script. Events the program logs are compared after the run.
std::vector<std::string>& events() { return sample::Events(); }
}  // namespace

// Opens the controls dialog and runs `body` in it, then closes everything.
class Controls : public SampleProgram {
 protected:
  // Must come first in a test, since the steps for dialog 130 need that dialog to be opened.
  void open() { drv.on(100, [](DialogView& d) { d.click(1004); }); }
  // Queues the closing click on OK after the test's own steps and then runs the script, so steps
  // added later would not take part.
  void finish() {
    drv.on(130, [](DialogView& d) { d.click(IDOK); });
    exitFromMain();
    EXPECT_EQ(run(), 0);
  }
};

// Reads the dialog before anything is changed, so each value here comes from the template.
TEST_F(Controls, TemplateStateReadBack) {
  open();
  drv.on(130, [](DialogView& d) {
    struct K {
      int id;
      ControlKind kind;
    } kinds[] = {{1301, ControlKind::Label},       {1302, ControlKind::Button},     {1303, ControlKind::OptionButton},
                 {1305, ControlKind::CheckBox},    {1306, ControlKind::TextBox},    {1307, ControlKind::NumberInput},
                 {1308, ControlKind::TextInput},   {1309, ControlKind::SpinButton}, {1310, ControlKind::Grid},
                 {1311, ControlKind::Panel},       {1312, ControlKind::ProgressBar}, {1313, ControlKind::Picture},
                 {1314, ControlKind::GroupBox},    {1315, ControlKind::ListBox},    {1316, ControlKind::ComboBox}};
    // The id is streamed into each check, so a failure tells which control of the table it was.
    for (auto& k : kinds) {
      EXPECT_TRUE(d.has(k.id)) << k.id;
      EXPECT_EQ(d.kind(k.id), k.kind) << k.id;
      EXPECT_TRUE(d.visible(k.id) && d.enabled(k.id)) << k.id;
    }
    EXPECT_EQ(d.picture(1302), "139");
    EXPECT_EQ(d.picture(1313), "139");
    // The two options form a group in which the first starts selected.
    EXPECT_EQ(d.value(1303), 1);
    EXPECT_EQ(d.value(1304), 0);
    EXPECT_EQ(d.value(1307), 12.5);
    EXPECT_EQ(d.back(1311), 0xC0C0C0u);
    EXPECT_EQ(d.max(1309), 10);
    EXPECT_EQ(d.items(1315), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(d.isDefault(IDOK));
    EXPECT_EQ(d.focusId(), 1302);  // first tab stop
    auto g = d.grid(1310);
    EXPECT_EQ(g.GetRows(), 5);
    EXPECT_EQ(g.GetCols(), 7);
    EXPECT_EQ(g.GetFixedRows(), 1);
    EXPECT_EQ(g.GetCellBackColor(0, 3), vorn::ui::kDefaultBack);  // fixed cells
    EXPECT_EQ(g.GetCellBackColor(2, 3), vorn::ui::kWindowBack);
  });
  finish();
  EXPECT_TRUE(drv.ok()) << drv.report();
}

// Sets each property through the control wrapper or a window message and reads it back through the
// driver's view, so both sides must agree on the same state.
TEST_F(Controls, PropertiesSetAndReadBack) {
  open();
  drv.on(130, [](DialogView& d) {
    HWND dlg = d.hwnd();
    CAxControl label(dlg, 1301);
    label.SetCaption("Ready");
    label.SetBackColor(RGB(194, 0, 0));
    label.SetForeColor(0x408000);
    EXPECT_EQ(d.text(1301), "Ready");
    // A COLORREF keeps red in its lowest byte, so RGB(194, 0, 0) is plain 194.
    EXPECT_EQ(d.back(1301), 194u);
    EXPECT_EQ(d.fore(1301), 0x408000u);
    label.SetCaptionRes(3004);
    EXPECT_EQ(d.text(1301), "Done");
    EXPECT_EQ(d.stringId(1301), 3004u);
    // The string resource supplies the wording and the "%d %d" argument names the conversions it
    // must contain, here filled with 2 and 7.
    EXPECT_TRUE(vorn::ui::SetDlgItemTextResF(dlg, 1301, 2011, "%d %d", 2, 7));
    EXPECT_EQ(d.text(1301), "Step 2 of 7");
    EXPECT_FALSE(vorn::ui::SetDlgItemTextResF(dlg, 1301, 2011, "%s", "x"));  // refused, text kept
    EXPECT_EQ(d.text(1301), "Step 2 of 7");

    CAxControl button(dlg, 1302);
    button.SetEnabled(false);
    button.SetVisible(false);
    EXPECT_FALSE(d.enabled(1302));
    EXPECT_FALSE(d.visible(1302));
    // Enabled and shown again before SetFocus below, as a disabled or hidden window is no fit
    // target for the focus.
    button.SetEnabled(true);
    button.SetVisible(true);
    // Picture number 0 clears the picture, which reads back as an empty name.
    button.SetPicture(0u);
    EXPECT_EQ(d.picture(1302), "");
    SendDlgItemMessage(dlg, 1302, BM_SETIMAGE, 0, reinterpret_cast<LPARAM>(LoadBitmap(nullptr, "JACKU")));
    EXPECT_EQ(d.picture(1302), "JACKU");
    // Only one button is the default at a time: setting it on 1302 takes it from OK.
    button.SetDefault(true);
    EXPECT_TRUE(d.isDefault(1302));
    EXPECT_FALSE(d.isDefault(IDOK));
    button.SetFocus();
    EXPECT_TRUE(d.focused(1302));

    CAxControl(dlg, 1304).SetValue(1);  // option B: A is cleared
    EXPECT_EQ(d.value(1303), 0);
    EXPECT_EQ(d.value(1304), 1);
    CheckDlgButton(dlg, 1305, BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dlg, 1305), BST_CHECKED);

    SetDlgItemText(dlg, 1306, "abc");
    char buf[8];
    // The size of 3 includes the terminating null, so "abc" is cut to "ab" and the returned length
    // is 2.
    EXPECT_EQ(GetDlgItemText(dlg, 1306, buf, 3), 2u);
    EXPECT_STREQ(buf, "ab");
    CAxControl(dlg, 1307).SetValue(0.25);
    EXPECT_EQ(d.text(1307), "0.25");
    // The TRUE flag makes the value signed: the bits of UINT(-12) are written as -12 and not as a
    // large positive number.
    SetDlgItemInt(dlg, 1308, UINT(-12), TRUE);
    BOOL ok = FALSE;
    EXPECT_EQ(int(GetDlgItemInt(dlg, 1308, &ok, TRUE)), -12);
    EXPECT_TRUE(ok);
    SetDlgItemText(dlg, 1308, "12abc");
    // Only the success flag matters here: trailing letters make the text no valid number.
    GetDlgItemInt(dlg, 1308, &ok, TRUE);
    EXPECT_FALSE(ok);

    CAxControl spin(dlg, 1309);
    // The template's maximum is 10, so 9 is cut to 5 only if the new range is in force.
    spin.SetRange(-5, 5);
    spin.SetValue(9);
    EXPECT_EQ(d.value(1309), 5);  // kept in range
    EXPECT_EQ(d.min(1309), -5);

    // The range is 0 to 40, so position 12 is kept and the later 99 stops at 40.
    SendDlgItemMessage(dlg, 1312, PBM_SETRANGE32, 0, 40);
    SendDlgItemMessage(dlg, 1312, PBM_SETPOS, 12, 0);
    EXPECT_EQ(d.value(1312), 12);
    EXPECT_EQ(SendDlgItemMessage(dlg, 1312, PBM_GETPOS, 0, 0), 12);
    SendDlgItemMessage(dlg, 1312, PBM_SETPOS, 99, 0);
    EXPECT_EQ(d.value(1312), 40);

    CAxControl panel(dlg, 1311);
    // The arguments are left, top, width and height: 20 + 5 gives right 25, and 30 + 40 gives
    // bottom 70.
    panel.Move(20, 30, 5, 40);  // alignment bars move at run time
    RECT r = d.rect(1311);
    EXPECT_EQ(r.left, 20);
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.right, 25);
    EXPECT_EQ(r.bottom, 70);
    CAxControl(dlg, 1313).SetPicture(139u);
    EXPECT_EQ(d.picture(1313), "139");
    SetDlgItemText(dlg, 1314, "Sensors");
    EXPECT_EQ(d.text(1314), "Sensors");

    // Empties the template's three items, so the two added strings get indexes 0 and 1.
    SendDlgItemMessage(dlg, 1315, LB_RESETCONTENT, 0, 0);
    SendDlgItemMessage(dlg, 1315, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Az Beam TX\t0.0"));
    SendDlgItemMessage(dlg, 1315, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("Az Beam TY\tNOT LOADED"));
    EXPECT_EQ(SendDlgItemMessage(dlg, 1315, LB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(d.selection(1315), 1);
    // With two items there is no index 5, so the call reports an error.
    EXPECT_EQ(SendDlgItemMessage(dlg, 1315, LB_SETCURSEL, 5, 0), LB_ERR);
    SendDlgItemMessage(dlg, 1316, CB_SETITEMDATA, 1, 4);
    SendDlgItemMessage(dlg, 1316, CB_SETCURSEL, 1, 0);
    // Looks up the data through the current selection, index 1, and so checks the selection and
    // the stored 4 together.
    EXPECT_EQ(SendDlgItemMessage(dlg, 1316, CB_GETITEMDATA, SendDlgItemMessage(dlg, 1316, CB_GETCURSEL, 0, 0), 0), 4);
    EXPECT_EQ(d.text(1316), "green");
  });
  finish();
  EXPECT_TRUE(drv.ok()) << drv.report();
}

// Writes through one grid object and reads through another on the same control, before and after
// the grid shrinks.
TEST_F(Controls, GridCellsWidthsAndCaptionRows) {
  open();
  drv.on(130, [](DialogView& d) {
    CAxGrid g(d.hwnd(), 1310);
    // Starts from the template's 5 rows and 7 columns, so the rows grow and the columns shrink
    // before any cell is written.
    g.SetRows(20);
    g.SetCols(5);
    g.SetColWidth(0, 400);
    g.SetColWidth(4, 635);
    g.SetRowHeight(0, 500);
    g.SetTextMatrix(0, 1, "Az");
    g.SetTextMatrix(3, 2, "%15.7lf");
    g.SetCellBackColor(3, 2, 0x0000FF);
    g.SetCellForeColor(3, 2, 0xFFFFFF);
    // Columns 1 to 7 are asked for, but with 5 columns the last is 4, so the merge ends there.
    g.MergeRow(1, 1, 7, "Caption across");  // clipped to the last column
    g.SetTextMatrix(25, 1, "outside");      // ignored
    auto v = d.grid(1310);
    EXPECT_EQ(v.GetRows(), 20);
    EXPECT_EQ(v.GetColWidth(0), 400);
    EXPECT_EQ(v.GetColWidth(4), 635);
    // A column inside the grid whose width was never set reports the default, unlike a missing
    // column, which reports 0 further down.
    EXPECT_EQ(v.GetColWidth(2), vorn::ui::kDefaultColWidth);
    EXPECT_EQ(v.GetRowHeight(0), 500);
    EXPECT_EQ(v.GetTextMatrix(0, 1), "Az");
    EXPECT_EQ(v.GetTextMatrix(3, 2), "%15.7lf");
    EXPECT_EQ(v.GetCellBackColor(3, 2), 0x0000FFu);
    EXPECT_EQ(v.GetCellForeColor(3, 2), 0xFFFFFFu);
    EXPECT_EQ(v.GetMergeEnd(1, 1), 4);
    EXPECT_EQ(v.GetTextMatrix(1, 1), "Caption across");
    EXPECT_EQ(v.GetTextMatrix(25, 1), "");
    // The merge that ended at column 4 now ends at 2, the last of three columns.
    g.SetCols(3);  // shrinking drops what no longer fits
    EXPECT_EQ(v.GetMergeEnd(1, 1), 2);
    EXPECT_EQ(v.GetColWidth(4), 0);
    g.Clear();
    EXPECT_EQ(v.GetTextMatrix(0, 1), "");
  });
  finish();
}

// Each step causes one logged event and the exact list is compared at the end, so an extra,
// missing or reordered event fails the test.
TEST_F(Controls, EventsReachTheDialogByDispatchId) {
  open();
  drv.on(130, [](DialogView& d) { d.click(1302); });
  drv.on(130, [](DialogView& d) { d.hover(1301); });
  drv.on(130, [](DialogView& d) { d.change(1304); });
  drv.on(130, [](DialogView& d) { d.click(1303); });
  drv.on(130, [](DialogView& d) { d.fire(1310, 5); });
  // The arguments of a fired event follow its id in the log, giving "1310:6,3,4".
  drv.on(130, [](DialogView& d) { d.fire(1310, 6, {3, 4}); });
  drv.on(130, [](DialogView& d) { d.dblclick(1311); });
  // Typing the whole word logs a single change event, not one for each letter.
  drv.on(130, [](DialogView& d) { d.type(1306, "typed"); });
  drv.on(130, [](DialogView& d) { d.click(1305); });
  drv.on(130, [](DialogView& d) { d.select(1315, 2); });
  // A double click on the list logs only cmd:2; the cmd:1 before it comes from the selection step.
  drv.on(130, [](DialogView& d) { d.dblclick(1315); });
  drv.on(130, [](DialogView& d) { d.select(1316, 0); });
  drv.on(130, [](DialogView& d) {
    EXPECT_EQ(d.value(1303), 1);  // the click selected A again
    EXPECT_EQ(d.value(1304), 0);
    EXPECT_EQ(d.value(1305), 1);
    EXPECT_EQ(d.text(1306), "typed");
    EXPECT_EQ(d.text(1316), "red");
    // A disabled control cannot be clicked: no event, a driver failure.
    CAxControl(d.hwnd(), 1302).SetEnabled(false);
    EXPECT_FALSE(d.click(1302));
  });
  finish();
  // Entries with a negative or plain number hold the control and its dispatch id; those with "cmd"
  // hold a notification code from an ordinary window control.
  EXPECT_EQ(events(), (std::vector<std::string>{"1302:-600", "1301:-606,0,0,50,10", "1304:-610", "1303:-600",
                                                "1310:5", "1310:6,3,4", "1311:-601", "1306:-610", "1305:cmd:0",
                                                "1315:cmd:1", "1315:cmd:2", "1316:cmd:1"}));
  // An assertion that stops the test, because the next line reads the first failure. The refused
  // click on the disabled button is the one failure expected.
  ASSERT_EQ(drv.failures().size(), 1u);
  EXPECT_NE(drv.failures()[0].find("click 1302 in dialog 130: control disabled"), std::string::npos);
}

// Does not use finish(): the Enter key closes dialog 130 itself, so a later click on OK would find
// no dialog.
TEST_F(Controls, TabOrderAndDefaultButton) {
  open();
  drv.on(130, [](DialogView& d) {
    EXPECT_EQ(d.focusId(), 1302);
    d.key(VK_TAB);
  });
  // The focus is checked in a separate step, after the Tab key of the step before has been
  // handled.
  drv.on(130, [](DialogView& d) {
    EXPECT_EQ(d.focusId(), 1303);  // labels are no tab stops; options are
    CAxControl(d.hwnd(), 1306).SetFocus();
    d.key(VK_RETURN);  // Enter in a text box: the default button (OK)
  });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  // IDOK has the value 1, so this trace entry shows that Enter pressed the OK button.
  EXPECT_NE(std::find(trace().begin(), trace().end(), "130 returned 1"), trace().end());
  EXPECT_TRUE(drv.ok()) << drv.report();
}
