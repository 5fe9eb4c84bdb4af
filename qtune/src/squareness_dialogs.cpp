// The squareness menu, set-up, picture and result dialogs, and the squareness reports.
#include "vorn/qtune/squareness_dialogs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tracker_link.h"
#include "win/clock.h"
#include "win/gdi.h"
#include "win/msgbox.h"
#include "win/resources.h"

namespace vorn::qtune {

namespace {

// Carries the operator's side of the squareness procedure: menu, explanatory pictures, nest
// set-up, station alignment, result tables and the two reports. The set-up dialogs share one frame
// that owns the polling timer and the recovery path. Their steps are chained by messages that a
// dialog posts to itself, and live readings are drained from the tracker link on each timer tick.
// A lost target stops the stream and leads back to homing, with the current point or side kept.
// Results arrive as a filled record whose array layout the tables and reports index directly, so
// the computation and this code must agree on that layout.
constexpr win::COLORREF kPassColour = 0x8000, kFailColour = 194, kCaptionBack = 12632256;
// COLORREF holds its bytes as blue, green, red from the top, so 255 is pure red and 0xFFFF is
// yellow. ShowLive compares against kBandIn to decide whether an axis is inside, so that value
// must differ from the other two.
constexpr win::COLORREF kBandIn = 0x80FF80, kBandBelow = 255, kBandAbove = 0xFFFF;
constexpr win::COLORREF kGreen = 0x00FF00, kLabelInk = 0x800000, kFramePen = 14608367, kFrameBrush = 8421504;
constexpr unsigned kStrSqItFile = 61430, kStrSqCompFile = 61429;

void addPoints(std::vector<double>& v, const point* p, int n) {
  for (int i = 0; i < n; ++i) v.insert(v.end(), {p[i].x, p[i].y, p[i].z});
}

// Each of the five rows holds two xyz triples. Offset 0 appends the first triple of every row and
// offset 3 the second, 15 values either way.
void addStore(std::vector<double>& v, const double store[5][6], int offset) {
  for (int p = 0; p < 5; ++p) v.insert(v.end(), store[p] + offset, store[p] + offset + 3);
}

// Copies the flat values of the result line into a record's triples.
void fillTriples(double (&out)[5][3], const std::vector<double>& v, size_t at) {
  // Row is i / 3 and column i % 3, so i = 7 fills out[2][1]. The vector must hold at least at + 15
  // values, because the index is not checked.
  for (size_t i = 0; i < 15; ++i) out[i / 3][i % 3] = v[at + i];
}

std::string formatted(unsigned id, int n) {
  std::string t;
  // When the resource cannot be formatted with one number, the text is shown as it stands in the
  // resource.
  if (!vorn::ui::FormatRes(t, id, "%d", n)) t = vorn::ui::LoadStr(id);
  return t;
}

std::string lengthText(double metres, bool metric) {
  char t[48];
  // Inches come from centimetres divided by 2.54: 0.0254 m gives 2.54 cm and prints as 1.0000 in,
  // while metric prints the same length as 25.4000 mm.
  std::snprintf(t, sizeof t, "%10.4f %s    ", metric ? metres * 1000.0 : metres * 100.0 / 2.54, metric ? "mm" : "in");
  return t;
}


// The status is tested first, so the record is looked at only after a successful read. A record
// whose first entry has id 0 counts as bad even then.
bool goodRecord(int status, const PARM_VALUE* rec) { return status == 0 && rec[0].id != 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pictures

const PixelRect& SquarenessNestRect(int variant, int nest) {
  static const PixelRect kTop[5] = {{134, 70, 167, 120}, {317, 70, 350, 120}, {408, 70, 441, 120},
                                    {594, 70, 627, 120}, {366, 152, 399, 202}};
  static const PixelRect kBottom[5] = {{134, 98, 167, 142}, {317, 98, 350, 142}, {411, 100, 444, 144},
                                       {594, 98, 627, 142}, {366, 118, 410, 155}};
  // Out-of-range nests are pulled to the nearest end, so -1 would yield the first nest's
  // rectangle. A caller that wants no frame has to test for that itself, as drawLayout does.
  nest = std::clamp(nest, 0, 4);
  return variant == 1 ? kTop[nest] : kBottom[nest];
}

// Any variant other than 1 uses the bottom table. The returned reference points into a static
// table, so it stays valid after the call.
const PixelRect& SquarenessStationRect(int variant, int station) {
  static const PixelRect kTop[3] = {{60, 45, 136, 142}, {345, 51, 414, 140}, {623, 45, 700, 142}};
  static const PixelRect kBottom[3] = {{60, 4, 132, 142}, {345, 4, 417, 140}, {630, 4, 702, 142}};
  station = std::clamp(station, 0, 2);
  return variant == 1 ? kTop[station] : kBottom[station];
}

PixelRect SquarenessLabelRect(int variant, int k) {
  // The first label at (94,12)-(164,32) (variant 1) and the others along the line from it.
  static const int kX[4] = {94, 234, 470, 650};
  const int top = variant == 1 ? 12 : 170;
  // Masking with 3 keeps the index inside the table. The fourth label, which carries the unit, is
  // 110 pixels wide instead of 70: it runs from 650 to 760.
  return PixelRect{kX[k & 3], top, kX[k & 3] + 70 + (k == 3 ? 40 : 0), top + 20};
}

// The first two labels are fixed at 1.5 m, or 59 in; the third is the leg length and the fourth
// the unit. Inches are cut down, not rounded: L = 2.3 gives 90.55 and prints 90.
void SquarenessLabels(double L, bool metric, std::string out[4]) {
  char t[32];
  if (metric) {
    out[0] = out[1] = "1.5";
    std::snprintf(t, sizeof t, "%.1f", L);
    out[3] = "(meters)";
  } else {
    out[0] = out[1] = "59";
    std::snprintf(t, sizeof t, "%.0f", std::floor(L * 100 / 2.54));
    out[3] = "(inches)";
  }
  out[2] = t;
}

void HeightLabels(double L, bool metric, std::string out[3]) {
  char t[32];
  if (metric) {
    out[0] = "1 m";
    out[1] = "1.5 m";
    // The third label grows with the leg: L = 3 gives 2 * 3 + 7 = 13.0 m, or 511 in after 511.8 is
    // cut down in the other branch.
    std::snprintf(t, sizeof t, "%.1f m", 2 * L + 7);
  } else {
    out[0] = "39 in";
    out[1] = "59 in";
    std::snprintf(t, sizeof t, "%.0f in", std::floor((2 * L + 7) * 100 / 2.54));
  }
  out[2] = t;
}

PixelRect HeightLabelRect(int k) {
  static const PixelRect kRects[3] = {{158, 57, 228, 77}, {158, 122, 228, 142}, {380, 179, 450, 199}};
  // As with the nests, an index outside 0 to 2 is pulled to the nearest rectangle.
  return kRects[std::clamp(k, 0, 2)];
}

namespace {

// Draws a picture into a memory context: the grey frame, the bitmap inside it, the labels and
// (optionally) green frames; then copies it to the dialog at (18, 60).
void drawPicture(win::HWND dlg, unsigned bitmapId, int copyHeight, const std::vector<std::pair<PixelRect, std::string>>& labels,
                 const std::vector<PixelRect>& frames) {
  // BeginPaint and EndPaint must stay paired within the paint handler; EndPaint marks the area as
  // drawn, and without it Windows would keep asking for a repaint.
  win::PAINTSTRUCT ps;
  win::HDC dc = win::BeginPaint(dlg, &ps);
  if (!dc) return;
  win::HDC mem = win::CreateCompatibleDC(dc);
  // The canvas is made from the window's context, not from mem: a new memory context holds a
  // one-pixel monochrome bitmap, and a canvas compatible with that would lose its colours.
  win::HBITMAP canvas = win::CreateCompatibleBitmap(dc, kPictureW, copyHeight);
  win::HGDIOBJ oldCanvas = win::SelectObject(mem, canvas);
  const win::RECT all{0, 0, kPictureW, copyHeight};
  win::HBRUSH white = win::CreateSolidBrush(0xFFFFFF);
  win::FillRect(mem, &all, white);
  win::DeleteObject(white);
  win::HPEN framePen = win::CreatePen(win::PS_SOLID, 1, kFramePen);
  win::HBRUSH frameBrush = win::CreateSolidBrush(kFrameBrush);
  win::HGDIOBJ oldPen = win::SelectObject(mem, framePen);
  win::HGDIOBJ oldBrush = win::SelectObject(mem, frameBrush);
  // The frame always has height kPictureH, while the canvas has copyHeight rows. Rows of the
  // canvas beneath the frame stay white from the fill above.
  win::Rectangle(mem, 0, 0, kPictureW, kPictureH);
  // If the bitmap cannot be loaded, the grey frame is kept and the labels and green frames are
  // still drawn over it.
  if (win::HBITMAP bmp = win::LoadBitmap(win::AfxGetResourceHandle(), bitmapId)) {
    win::BITMAP info{};
    win::GetObject(bmp, sizeof info, &info);
    win::HDC src = win::CreateCompatibleDC(dc);
    win::HGDIOBJ oldSrc = win::SelectObject(src, bmp);
    // Starting at (1, 1) and limiting the size to the picture less 2 keeps the one-pixel outline
    // visible on all sides, even for a larger bitmap.
    win::BitBlt(mem, 1, 1, std::min<int>(info.bmWidth, kPictureW - 2), std::min<int>(info.bmHeight, kPictureH - 2), src, 0,
                0, win::SRCCOPY);
    win::SelectObject(src, oldSrc);
    win::DeleteDC(src);
  }
  // The size is given in tenths of a point, so 120 means 12 points.
  win::HFONT font = win::CreatePointFont(120, "Arial", mem);
  win::HGDIOBJ oldFont = win::SelectObject(mem, font);
  win::SetBkMode(mem, win::TRANSPARENT);
  win::SetTextColor(mem, kLabelInk);
  for (const auto& [r, text] : labels) {
    win::RECT rc{r.left, r.top, r.right, r.bottom};
    // Vertical centring works in DrawText only together with the single-line flag, so the two must
    // be kept together.
    win::DrawText(mem, text.c_str(), static_cast<int>(text.size()), &rc, win::DT_CENTER | win::DT_SINGLELINE | win::DT_VCENTER);
  }
  win::HPEN green = win::CreatePen(win::PS_SOLID, 20, kGreen);
  win::HBRUSH greenBrush = win::CreateSolidBrush(kGreen);
  win::SelectObject(mem, green);
  win::SelectObject(mem, win::GetStockObject(win::NULL_BRUSH));
  for (const PixelRect& r : frames) {
    const win::RECT rc{r.left, r.top, r.right, r.bottom};
    win::FrameRect(mem, &rc, greenBrush);
    // FrameRect draws a border one unit thick. A second frame, one pixel further in, makes the
    // green border two pixels thick.
    const win::RECT inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    win::FrameRect(mem, &inner, greenBrush);
  }
  // The original objects go back into mem before the deletes, since GDI objects must not be
  // deleted while they are selected into a context.
  win::SelectObject(mem, oldPen);
  win::SelectObject(mem, oldBrush);
  win::SelectObject(mem, oldFont);
  win::DeleteObject(green);
  win::DeleteObject(greenBrush);
  win::DeleteObject(framePen);
  win::DeleteObject(frameBrush);
  win::DeleteObject(font);
  // The copy has to come before the canvas is deselected, because mem loses the drawing as soon as
  // the old bitmap is put back.
  win::BitBlt(dc, kPictureX, kPictureY, kPictureW, copyHeight, mem, 0, 0, win::SRCCOPY);
  win::SelectObject(mem, oldCanvas);
  win::DeleteObject(canvas);
  win::DeleteDC(mem);
  win::EndPaint(dlg, &ps);
}

void drawLayout(win::HWND dlg, const SquarenessPicture& pic) {
  std::string texts[4];
  SquarenessLabels(pic.legLength, pic.metric, texts);
  std::vector<std::pair<PixelRect, std::string>> labels;
  for (int k = 0; k < 4; ++k) labels.emplace_back(SquarenessLabelRect(pic.variant, k), texts[k]);
  std::vector<PixelRect> frames;
  if (pic.highlight) {
    // A negative nest means that just the station is framed. Without this test the clamp in
    // SquarenessNestRect would frame the first nest.
    if (pic.nest >= 0) frames.push_back(SquarenessNestRect(pic.variant, pic.nest));
    frames.push_back(SquarenessStationRect(pic.variant, pic.station));
  }
  drawPicture(dlg, pic.variant == 1 ? 139 : 150, 400, labels, frames);
}

}  // namespace

void DrawSquarenessPicture(win::HWND dlg, const SquarenessPicture& pic) { drawLayout(dlg, pic); }

// Stores the choice before asking for a repaint, so the paint that follows uses the new variant.
// Both options are written on every call, which keeps them opposite to each other.
void SetVariant(win::CDialog* dlg, int variant, int& current) {
  current = variant;
  dlg->Item(1023).SetValue(variant == 1 ? 1 : 0);
  dlg->Item(1024).SetValue(variant == 1 ? 0 : 1);
  dlg->Invalidate();
}

// ---------------------------------------------------------------------------------------------
// Reports

std::vector<double> SqItValues(const SquarenessResults& r) {
  std::vector<double> v;
  addPoints(v, r.dev, 5);
  v.insert(v.end(), r.zTol, r.zTol + 5);
  addStore(v, r.store[0], 0);
  addStore(v, r.store[0], 3);
  addStore(v, r.store[1], 0);
  addStore(v, r.store[1], 3);
  return v;
}

// Builds 75 values in five blocks of 15: set b before (dev 10 to 14), set b after (15 to 19), set
// a after (5 to 9), then both triples of station 2. The dev blocks are therefore not in ascending
// order, and CSqCompReport::Write picks them up by these offsets.
std::vector<double> SqCompValues(const SquarenessResults& r) {
  std::vector<double> v;
  addPoints(v, r.dev + 10, 5);
  addPoints(v, r.dev + 15, 5);
  addPoints(v, r.dev + 5, 5);
  addStore(v, r.store[2], 0);
  addStore(v, r.store[2], 3);
  return v;
}

void CSqITReport::Write(const SquarenessResults& r) {
  // When Begin refuses, nothing is stored and End is not called.
  if (!Begin("Squareness Interim Test", r.itPass)) return;
  const std::vector<double> v = SqItValues(r);
  CRptRecSetSqIT rec;
  rec.ID = reportNumber_;
  fillTriples(rec.p, v, 0);
  // These are the five tolerances, one per nest, which sit between the deviation triples and the
  // station readings.
  std::copy(v.begin() + 15, v.begin() + 20, rec.t);
  fillTriples(rec.pf, v, 20);
  fillTriples(rec.pb, v, 35);
  fillTriples(rec.qf, v, 50);
  fillTriples(rec.qb, v, 65);
  // Report number 0 skips the database record. A failed insert is shown to the operator but does
  // not stop the result line from being appended.
  if (reportNumber_ != 0 && !rec.AddNew(db_)) ShowDbError();
  if (!AppendResultLine(kSqItFile, "", v)) Box(kStrSqItFile);
  End();
}

void CSqCompReport::Write(const SquarenessResults& r) {
  if (!Begin("Squareness Compensation", r.compPass)) return;
  const std::vector<double> v = SqCompValues(r);
  CRptRecSetSqComp rec;
  rec.ID = reportNumber_;
  fillTriples(rec.pBefore, v, 0);
  fillTriples(rec.pAfter, v, 15);
  // These 15 values are the first station pair seen through the new parameters, so the record
  // shows the effect of compensation on the interim data too.
  fillTriples(rec.tAfter, v, 30);
  fillTriples(rec.pf, v, 45);
  fillTriples(rec.pb, v, 60);
  if (reportNumber_ != 0 && !rec.AddNew(db_)) ShowDbError();
  if (!AppendResultLine(kSqCompFile, "", v)) Box(kStrSqCompFile);
  End();
}

// ---------------------------------------------------------------------------------------------
// Menu and pictures

CSquarenessMenuDlg::CSquarenessMenuDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  // The procedure is started only when set-up ends with IDOK. Each DoModal blocks until its dialog
  // closes, and the menu then closes in either case.
  OnEvent(1029, win::DISPID_CLICK, [this](const win::AxEvent&) {
    CNestSetupDlg setup(this);
    if (setup.DoModal() == win::IDOK) {
      CSquarenessDlg run(this);
      run.DoModal();
    }
    EndDialog(win::IDOK);
  });
  // Goes straight to the procedure, without the nest set-up, for nests that are already in place.
  OnEvent(1098, win::DISPID_CLICK, [this](const win::AxEvent&) {
    CSquarenessDlg run(this);
    run.DoModal();
    EndDialog(win::IDOK);
  });
  // Command 2 is the standard Windows cancel id, which the Escape key also sends.
  OnCommand(2, [this] { EndDialog(win::IDCANCEL); });
}

CHeightPictureDlg::CHeightPictureDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  OnEvent(1018, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(win::IDOK); });
  // Leg length and unit are read again on every paint, so the labels follow the current settings.
  OnPaint([this] {
    std::string texts[3];
    HeightLabels(CalReal(calkey::kLegLength), gQtuneSettings.metricUnit == 1, texts);
    std::vector<std::pair<PixelRect, std::string>> labels;
    for (int k = 0; k < 3; ++k) labels.emplace_back(HeightLabelRect(k), texts[k]);
    // The empty frame list leaves out the green markers, and 300 rows are copied instead of the
    // 400 used for the layout picture.
    drawPicture(m_hWnd, 157, 300, labels, {});
  });
}

CLayoutPictureDlg::CLayoutPictureDlg(win::CWnd* parent) : CDialog(IDD, parent) {
  // Each option's change event passes its own variant, and SetVariant then brings the other option
  // into line and repaints.
  OnEvent(1023, win::DISPID_CHANGE, [this](const win::AxEvent&) { SetVariant(this, 1, variant_); });
  OnEvent(1024, win::DISPID_CHANGE, [this](const win::AxEvent&) { SetVariant(this, 0, variant_); });
  OnEvent(1028, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(win::IDOK); });
  OnPaint([this] {
    SquarenessPicture pic;
    pic.variant = variant_;
    pic.legLength = CalReal(calkey::kLegLength);
    pic.metric = gQtuneSettings.metricUnit == 1;
    drawLayout(m_hWnd, pic);
  });
}

win::BOOL CLayoutPictureDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  Item(1023).SetValue(1);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Z deviations and result

CZDeviationDlg::CZDeviationDlg(const double z[5], const double tol[5], const bool passed[5], win::CWnd* parent)
    : CDialog(IDD, parent) {
  // The arrays are copied, so the caller's buffers need not outlive the constructor.
  std::copy(z, z + 5, z_);
  std::copy(tol, tol + 5, tol_);
  std::copy(passed, passed + 5, passed_);
  OnEvent(1047, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(win::IDOK); });
  // Focus is moved through a posted message, so it happens after OnInitDialog has returned. focus_
  // must be set before the message is posted.
  OnMessage(kFocusMsg, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    Item(focus_).SetFocus();
    return 0;
  });
  OnEvent(1028, win::DISPID_CLICK, [this](const win::AxEvent&) {
    if (MessageBox("Are you sure you want to exit?", "Qtune", win::MB_YESNO | win::MB_ICONQUESTION) == win::IDYES)
      EndDialog(win::IDCANCEL);
  });
}

win::BOOL CZDeviationDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const bool metric = gQtuneSettings.metricUnit == 1;
  win::CAxGrid g = Grid(kGrid);
  g.SetRows(6);
  g.SetCols(4);
  g.SetFixedRows(1);
  for (int r = 0; r < 6; ++r) g.SetRowHeight(r, 454);
  for (int c = 0; c < 4; ++c) g.SetColWidth(c, 1838);
  const char* head[4] = {"Point", "Z Deviation", "Tolerance", "Pass/Fail"};
  for (int c = 0; c < 4; ++c) g.SetTextMatrix(0, c, head[c]);
  bool all = true;
  for (int p = 0; p < 5; ++p) {
    g.SetTextMatrix(p + 1, 0, std::to_string(p + 1));
    g.SetTextMatrix(p + 1, 1, lengthText(z_[p], metric));
    // The colour is applied to the deviation cell alone; the verdict column repeats it as text.
    g.SetCellForeColor(p + 1, 1, passed_[p] ? kPassColour : kFailColour);
    g.SetTextMatrix(p + 1, 2, lengthText(tol_[p], metric));
    g.SetTextMatrix(p + 1, 3, passed_[p] ? "pass" : "fail");
    all = all && passed_[p];
  }
  double ref[kAimCount] = {};
  GetReferenceAimPrms(ref);
  unsigned message = 61408;
  int focus = 1047;
  // Index 6 is the entry SquarenessCompensation reports as ELRX. If all points pass and that entry
  // is not zero, focus goes to the exit button 1028; in the other cases it stays on 1047, which
  // closes with IDOK.
  if (all && ref[6] != 0.0) message = 61407, focus = 1028;
  else if (all) message = 61406;
  vorn::ui::SetDlgItemTextRes(m_hWnd, 1008, message);
  focus_ = focus;
  PostMessage(kFocusMsg);
  // FALSE tells the dialog manager not to set its own default focus, which would compete with the
  // posted one.
  return FALSE;
}

CSquarenessResultDlg::CSquarenessResultDlg(const SquarenessResults& r, win::CWnd* parent) : CDialog(IDD, parent), r_(r) {
  OnEvent(1050, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(win::IDOK); });
  OnMessage(kFocusMsg, [this](win::WPARAM, win::LPARAM) -> win::LRESULT {
    Item(focus_).SetFocus();
    return 0;
  });
  OnEvent(1028, win::DISPID_CLICK, [this](const win::AxEvent&) { EndDialog(win::IDCANCEL); });
}

win::BOOL CSquarenessResultDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const bool metric = gQtuneSettings.metricUnit == 1;
  win::CAxGrid pg = Grid(1049);
  pg.SetRows(3);
  pg.SetCols(4);
  pg.SetFixedRows(1);
  for (int r = 0; r < 3; ++r) pg.SetRowHeight(r, 454);
  for (int c = 0; c < 4; ++c) pg.SetColWidth(c, 1838);
  const char* phead[4] = {"Parameter", "Before Comp", "After Comp", "Change"};
  for (int c = 0; c < 4; ++c) pg.SetTextMatrix(0, c, phead[c]);
  auto rad = [](double v) {
    char t[48];
    std::snprintf(t, sizeof t, "%10.7f %s    ", v, "rad");
    return std::string(t);
  };
  const double rows[2][2] = {{r_.axnsBefore, r_.axnsAfter}, {r_.elrxBefore, r_.elrxAfter}};
  const char* names[2] = {"AXNS", "ELRX"};
  for (int i = 0; i < 2; ++i) {
    pg.SetTextMatrix(i + 1, 0, names[i]);
    pg.SetTextMatrix(i + 1, 1, rad(rows[i][0]));
    pg.SetTextMatrix(i + 1, 2, rad(rows[i][1]));
    // SquarenessCompensation adds the fitted angle to ELRX and subtracts it from AXNS, so the two
    // changes shown are equal in size and opposite in sign.
    pg.SetTextMatrix(i + 1, 3, rad(rows[i][1] - rows[i][0]));
  }
  win::CAxGrid g = Grid(1048);
  // One heading row plus two groups of a caption and five points gives 13. Captions stand in rows
  // 1 and 7, and points in rows 2 to 6 and 8 to 12.
  g.SetRows(13);
  g.SetCols(5);
  g.SetFixedRows(1);
  for (int r = 0; r < 13; ++r) g.SetRowHeight(r, 350);
  for (int c = 0; c < 5; ++c) g.SetColWidth(c, 1878);
  const char* head[5] = {"Point", "Before Comp", "After Comp", "Tolerance", "Pass/Fail"};
  for (int c = 0; c < 5; ++c) g.SetTextMatrix(0, c, head[c]);
  passed_ = true;
  double maxBefore = 0, maxAfter = 0;
  for (int set = 0; set < 2; ++set) {
    const int captionRow = set == 0 ? 1 : 7;
    g.MergeRow(captionRow, 1, 4, set == 0 ? "Interim Test" : "Compensation");
    for (int c = 1; c <= 4; ++c) g.SetCellBackColor(captionRow, c, kCaptionBack);
    // The dev array holds four blocks of five: 0 interim before, 5 interim after, 10 compensation
    // before, 15 compensation after. These offsets must match the order in which
    // SquarenessCompensation fills them.
    const point* before = r_.dev + (set == 0 ? 0 : 10);
    const point* after = r_.dev + (set == 0 ? 5 : 15);
    for (int p = 0; p < 5; ++p) {
      const int row = captionRow + 1 + p;
      const double b = before[p].z, a = after[p].z, tol = r_.zTol[p];
      g.SetTextMatrix(row, 0, std::to_string(p + 1));
      g.SetTextMatrix(row, 1, lengthText(b, metric));
      g.SetCellForeColor(row, 1, std::fabs(b) < tol ? kPassColour : kFailColour);
      g.SetTextMatrix(row, 2, lengthText(a, metric));
      g.SetCellForeColor(row, 2, std::fabs(a) < tol ? kPassColour : kFailColour);
      g.SetTextMatrix(row, 3, lengthText(tol, metric));
      // The comparison is strict, so a deviation equal to its tolerance fails. This agrees with
      // the >= test behind compPass.
      g.SetTextMatrix(row, 4, std::fabs(a) < tol ? "pass" : "fail");
      // The overall verdict looks at the values after compensation only; a bad value before it
      // merely colours its cell.
      passed_ = passed_ && std::fabs(a) < tol;
      maxBefore = std::max(maxBefore, std::fabs(b));
      maxAfter = std::max(maxAfter, std::fabs(a));
    }
  }
  // Improvement compares the largest absolute deviation over both groups. A worst value going from
  // 0.00012 to 0.00005 is an improvement, while an unchanged worst value is not.
  improved_ = maxAfter < maxBefore;
  unsigned message = improved_ ? (passed_ ? 61402 : 61404) : (passed_ ? 61403 : 61405);
  vorn::ui::SetDlgItemTextRes(m_hWnd, 1008, message);
  // Focus offers the IDOK button only when the worst value improved. A result that passes without
  // improving still puts focus on 1028, which returns IDCANCEL.
  focus_ = improved_ ? 1050 : 1028;
  PostMessage(kFocusMsg);
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Set-up frame

CSetUpDialog::CSetUpDialog(win::UINT templateId, CTrackerLink& link, win::CWnd* parent)
    : CDialog(templateId, parent), link_(link) {
  // Ticks from other timers are ignored, so Tick runs for the polling timer alone.
  OnTimer([this](win::UINT_PTR id) {
    if (id == kPollTimer) Tick();
  });
  // Common recovery step: it stops the stream and then posts 0x46F, which both set-up dialogs bind
  // to their homing step.
  Step(0x470, [this] {
    win::MessageBeep(win::MB_ICONEXCLAMATION);
    StopAll();
    PostMessage(0x46F);
  });
}

win::BOOL CSetUpDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // Readings are kept in metres throughout; this factor is applied only when they are displayed.
  factor_ = gQtuneSettings.metricUnit == 1 ? 1000.0 : 100.0 / 2.54;
  SetDlgItemText(setupid::kUnit, gQtuneSettings.metricUnit == 1 ? "(mm)" : "(in)");
  BlankReadouts();
  return TRUE;
}

// Wraps a handler without arguments as a message handler that returns 0. The function is moved
// into the lambda, so it lives as long as the registration does.
void CSetUpDialog::Step(win::UINT msg, std::function<void()> handler) {
  OnMessage(msg, [handler = std::move(handler)](win::WPARAM, win::LPARAM) -> win::LRESULT {
    handler();
    return 0;
  });
}

// Number 0 means that the texts take no number, so callers pass point numbers counted from one.
void CSetUpDialog::Texts(unsigned instruction, unsigned status, int number) {
  if (number) {
    SetDlgItemText(setupid::kInstruction, formatted(instruction, number));
    SetDlgItemText(setupid::kStatus, formatted(status, number));
  } else {
    vorn::ui::SetDlgItemTextRes(m_hWnd, setupid::kInstruction, instruction);
    vorn::ui::SetDlgItemTextRes(m_hWnd, setupid::kStatus, status);
  }
}

void CSetUpDialog::ShowReadout(int id, double metres) {
  char t[48];
  // Readouts are rounded to whole units: 1.5 m shows as 1500 in millimetres and as 59 in inches.
  std::snprintf(t, sizeof t, "%.0f", metres * factor_);
  SetDlgItemText(id, t);
}

void CSetUpDialog::BlankReadouts() {
  for (int id : {setupid::kX, setupid::kY, setupid::kZ}) SetDlgItemText(id, " ");
}

// The timers are stopped first, so no new ticks are raised while the measurement is aborted and
// the tracker is prepared again.
void CSetUpDialog::StopAll() {
  KillTimer(kPollTimer);
  KillTimer(kGuardTimer);
  link_.Abort();
  link_.WaitComplete();
  link_.PrepareTracker(31);
}

// Clears any earlier timers, sets count and argument before the measurement starts, and polls
// every 500 ms from then on.
void CSetUpDialog::StartStream() {
  KillTimer(kPollTimer);
  KillTimer(kGuardTimer);
  link_.SetMeasureCount(10);
  link_.SetMeasureArg1(-1);
  link_.MeasureTimed(0.4);
  SetTimer(kPollTimer, 500);
}

// Homes until the tracker reports a target, then homes once more. On failure it has already ended
// the dialog, so callers must return at once when they get false.
bool CSetUpDialog::HomeTwice() {
  auto fail = [this](unsigned id) {
    if (id == 61269) link_.ReportError();
    if (link_.reportErrors()) vorn::ui::MessageBoxRes(m_hWnd, id, 0, win::MB_OK);
    EndDialog(win::IDCANCEL);
    return false;
  };
  Texts(61210, 61206);
  // There is no limit on the attempts: the loop ends when the on-target bit is set, or fails on a
  // homing or link error.
  for (;;) {
    link_.Abort();
    link_.WaitComplete();
    link_.PrepareTracker(31);
    if (link_.HomeFront() != 0) return fail(61342);
    win::Sleep(2000);
    win::MSG m;
    // Waiting messages are handled here because this loop blocks the dialog's own message loop;
    // otherwise the window would not repaint between attempts. A quit message is posted again so
    // that the outer loop still receives it.
    while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) {
      if (m.message == win::WM_QUIT) {
        win::PostQuitMessage(static_cast<int>(m.wParam));
        break;
      }
      win::TranslateMessage(&m);
      win::DispatchMessage(&m);
    }
    if (link_.GetStatusBit(kStatusOnTarget) != 0) break;
    Texts(61210, 61206);
    if (link_.GetLastError() != 0) return fail(61269);
  }
  win::Sleep(1000);
  if (link_.HomeFront() != 0) return fail(61342);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Nest set-up

CNestSetupDlg::CNestSetupDlg(win::CWnd* parent) : CSetUpDialog(IDD, gTrackerLink, parent) {
  using namespace setupid;
  // The steps run as 0x476 login, 0x46F homing, 0x487 show the current point, then 0x471 for the
  // next point after each acceptance, and 0x47E after the fifth.
  Step(0x476, [this] { Start(); });
  Step(0x46F, [this] { Home(); });
  Step(0x487, [this] { ShowPoint(false); });
  Step(0x471, [this] { ShowPoint(true); });
  Step(0x47E, [this] { EndSetup(); });
  OnEvent(kAccept, win::DISPID_CLICK, [this](const win::AxEvent&) { Accept(); });
  OnEvent(kFinish, win::DISPID_CLICK, [this](const win::AxEvent&) { FinishEarly(); });
  OnEvent(kLayout, win::DISPID_CLICK, [this](const win::AxEvent&) {
    CLayoutPictureDlg layout(this);
    layout.DoModal();
  });
}

win::BOOL CNestSetupDlg::OnInitDialog() {
  CSetUpDialog::OnInitDialog();
  {
    CHeightPictureDlg height(this);
    // Unless the height picture is closed with OK, set-up ends here, before any login is
    // attempted.
    if (height.DoModal() != win::IDOK) {
      EndDialog(win::IDCANCEL);
      return TRUE;
    }
  }
  const double L = CalReal(calkey::kLegLength), h = -CalReal(calkey::kSqDesiredHeight);
  // Nominal nest positions as seen from the first station. With L = 3 they are x = 1.5, 4.5, 7.5
  // and 10.5 on the line and (6, -1.5) for the fifth, the same as the first row of
  // SquarenessNominalNests.
  const double xy[5][2] = {{1.5, 0}, {L + 1.5, 0}, {L + 4.5, 0}, {2 * L + 4.5, 0}, {L + 3.0, -1.5}};
  for (int p = 0; p < 5; ++p) nominal_[p][0] = xy[p][0], nominal_[p][1] = xy[p][1], nominal_[p][2] = h;
  // The setting is the full width of the band: 0.2 m allows 0.1 m on either side of nominal.
  halfBand_ = CalReal(calkey::kSqPositionToleranceSetUp) * 0.5;
  maxHeight_ = CalReal(calkey::kSqMaximumHeight);
  Item(setupid::kAccept).SetEnabled(false);
  // Login is posted rather than called, so OnInitDialog can return before the blocking work
  // begins.
  PostMessage(0x476);
  return TRUE;
}

// Picks the colour of one axis. With nominal 1.5 and half band 0.1, 1.45 is inside, 1.3 below and
// 1.7 above. In height-only mode z ignores its nominal and just has to stay under maxHeight in
// absolute value.
win::COLORREF CNestSetupDlg::Colour(double value, double nominal, double halfBand, bool heightOnly, double maxHeight,
                                    bool isZ) {
  if (isZ && heightOnly) return std::fabs(value) < maxHeight ? kBandIn : kBandAbove;
  if (std::fabs(value - nominal) < halfBand) return kBandIn;
  if (nominal - halfBand > value) return kBandBelow;
  return kBandAbove;
}

void CNestSetupDlg::Start() {
  Texts(kStrLoggingIn, 61254);
  // Replaces the instruction that Texts has just set with one that also names the tracker's
  // address.
  SetDlgItemText(setupid::kInstruction, vorn::ui::LoadStr(kStrLoggingIn) + " " + gTrackerAddress);
  if (link_.Login(gTrackerAddress.c_str()) != 0) {
    vorn::ui::MessageBoxRes(m_hWnd, 61253, 0, win::MB_OK);
    EndDialog(win::IDCANCEL);
    return;
  }
  // Login can return 0 and still leave an error on the link, so that is tested separately.
  if (link_.GetLastError() != 0) {
    if (link_.reportErrors()) vorn::ui::MessageBoxRes(m_hWnd, 61269, 0, win::MB_OK);
    EndDialog(win::IDCANCEL);
    return;
  }
  point_ = 0;
  PostMessage(0x46F);
}

void CNestSetupDlg::Home() {
  BlankReadouts();
  if (!HomeTwice()) return;
  Texts(61393, 61392);
  // point_ is left alone, so homing after a lost target resumes at the point that was interrupted.
  PostMessage(0x487);
}

void CNestSetupDlg::ShowPoint(bool next) {
  // point_ is raised only when next is true. Moving past the fifth point ends the set-up without
  // starting another stream.
  if (next && ++point_ >= 5) {
    PostMessage(0x47E);
    return;
  }
  ShowReadout(setupid::kNomX, nominal_[point_][0]);
  ShowReadout(setupid::kNomY, nominal_[point_][1]);
  ShowReadout(setupid::kNomZ, nominal_[point_][2]);
  Texts(61384, 61383, point_ + 1);
  // Forgets the previous point's reading, so it cannot enable the accept button before a new one
  // arrives.
  haveLive_ = false;
  Item(setupid::kAccept).SetEnabled(false);  // until this point's readings are in the band
  StartStream();
}

// Shared polling step that hands each waiting record to the callback as distance and cartesian
// position. It returns false once the stream was stopped or the callback asked to end, and the
// caller must then leave the readouts alone.
bool CSetUpDialog::ReadLive(const std::function<bool(double distance, const double p[3])>& each) {
  if (link_.GetStatusBit(kStatusOnTarget) == 0) {
    StopAll();
    link_.Abort();
    PostMessage(0x470);
    return false;
  }
  // An idle link means that the stream has ended by itself; this closes the dialog instead of
  // homing again.
  if (link_.IsIdle()) {
    StopAll();
    if (link_.reportErrors()) vorn::ui::MessageBoxRes(m_hWnd, 61271, 0, win::MB_OK);
    EndDialog(win::IDCANCEL);
    return false;
  }
  // The count is taken once, so records that arrive during the loop wait for the next tick.
  for (int waiting = link_.DataCount(); waiting > 0; --waiting) {
    PARM_VALUE rec[4];
    if (!goodRecord(link_.GetMeasurement(rec), rec)) {
      StopAll();
      PostMessage(0x470);
      return false;
    }
    double p[3] = {ParmDouble(rec[0]), ParmDouble(rec[1]), ParmDouble(rec[2])};
    SphereToCart(p);
    // The distance is taken from the record again because SphereToCart has overwritten p[0] with
    // x.
    if (!each(ParmDouble(rec[0]), p)) return false;
  }
  return true;
}

bool CSetUpDialog::ShowLive(const double p[3], const double nominal[3], double band, bool heightOnly, double maxHeight) {
  const int ids[3] = {setupid::kX, setupid::kY, setupid::kZ};
  bool inside = true;
  for (int k = 0; k < 3; ++k) {
    ShowReadout(ids[k], p[k]);
    const win::COLORREF c = CNestSetupDlg::Colour(p[k], nominal[k], band, heightOnly, maxHeight, k == 2);
    Item(ids[k]).SetBackColor(c);
    // The colour is worked out before this test, so all three axes are displayed and coloured even
    // after one is found outside.
    inside = inside && c == kBandIn;
  }
  return inside;
}

void CNestSetupDlg::Tick() {
  // Each record overwrites the last, so the display shows the newest position and older ones are
  // dropped.
  const bool going = ReadLive([this](double, const double p[3]) {
    std::copy(p, p + 3, live_);
    haveLive_ = true;
    return true;
  });
  if (!going || !haveLive_) return;  // stopped, or nothing read for this point yet
  const bool allIn = ShowLive(live_, nominal_[point_], halfBand_, heightOnly_, maxHeight_);
  // Updated on every tick with data, so the button is disabled again when the target leaves the
  // band.
  Item(setupid::kAccept).SetEnabled(allIn);
  if (allIn) {
    Texts(61391, 61390, point_ + 1);
  } else {
    SetDlgItemText(setupid::kInstruction, "Track SMR to desired position");
    SetDlgItemText(setupid::kStatus, formatted(61389, point_ + 1));
  }
}

void CNestSetupDlg::Accept() {
  StopAll();
  Texts(61381, 61380, point_ + 1);
  // From the first acceptance on, z must lie within the band around its nominal, not merely under
  // the maximum height.
  heightOnly_ = false;
  win::Sleep(2000);
  PostMessage(0x471);
}

// Error boxes are switched off before the abort and the final homing. The link stays logged in,
// and IDOK lets the menu go on to the procedure.
void CNestSetupDlg::EndSetup() {
  link_.setReportErrors(false);
  link_.Abort();
  link_.WaitComplete();
  link_.HomeFront();
  BlankReadouts();
  Texts(61386, 61385);
  win::Sleep(10000);
  Texts(61387, 61283);
  win::Sleep(1000);
  EndDialog(win::IDOK);
}

void CNestSetupDlg::FinishEarly() {
  // Answering no returns before anything is stopped, so the live readings carry on.
  if (QuestionBoxRes(m_hWnd, 61388, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES) return;
  KillTimer(kPollTimer);
  link_.setReportErrors(false);
  link_.Abort();
  link_.WaitComplete();
  BlankReadouts();
  Texts(61210, 61206);
  link_.HomeFront();
  win::Sleep(2000);
  Texts(61387, 61283);
  link_.Logout();
  link_.CloseSession();
  win::Sleep(1000);
  // Although the session is closed here, the dialog still returns IDOK, which the menu takes as
  // permission to start the procedure.
  EndDialog(win::IDOK);
}

void CNestSetupDlg::Closing() {
  win::Sleep(1000);
  // A close request is ignored while a login is in progress.
  if (link_.loggingIn()) return;
  if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES)
    return;
  KillTimer(kPollTimer);
  link_.setReportErrors(false);
  link_.Abort();
  link_.WaitComplete();
  Texts(61210, 61206);
  // Homing comes before logout because it still needs the session.
  link_.HomeFront();
  win::Sleep(2000);
  Texts(61382, 61283);
  win::Sleep(2000);
  link_.Logout();
  link_.CloseSession();
  EndDialog(win::IDCANCEL);
}

// ---------------------------------------------------------------------------------------------
// Station alignment

CStationAlignDlg::CStationAlignDlg(int station, CTrackerLink& link, win::CWnd* parent)
    : CSetUpDialog(IDD, link, parent), station_(std::clamp(station, 0, 2)) {
  Step(0x46F, [this] { Home(); });
  Step(0x471, [this] { Track(); });
  Step(0x483, [this] { Check(); });
  OnEvent(setupid::kAlignLayout, win::DISPID_CLICK, [this](const win::AxEvent&) {
    CLayoutPictureDlg layout(this);
    layout.DoModal();
  });
}

// Gives the alignment target as seen from a station, in its own coordinates. Side 0 is nest 1 and
// side 1 nest 4: with L = 3, station 0 sees them at (1.5, 0) and (10.5, 0), and station 1 at (0,
// -4.5) and (0, 4.5).
void CStationAlignDlg::Nominal(double L, int side, int station, double xy[2]) {
  const double u = L + 1.5, w = 2 * L + 4.5;
  const double t[2][3][2] = {{{1.5, 0}, {0, -u}, {w, 0}}, {{w, 0}, {0, u}, {1.5, 0}}};
  xy[0] = t[side & 1][std::clamp(station, 0, 2)][0];
  xy[1] = t[side & 1][std::clamp(station, 0, 2)][1];
}

win::BOOL CStationAlignDlg::OnInitDialog() {
  CSetUpDialog::OnInitDialog();
  SetDefID(1030);
  legLength_ = CalReal(calkey::kLegLength);
  // Taking the absolute value first puts the target below the origin whichever sign the setting
  // has.
  z_ = -std::fabs(CalReal(calkey::kSqDesiredHeight));
  // The tolerance on either side is three quarters of the setting, wider than the half used in
  // nest set-up: 0.2 m gives 0.15 m.
  tol_ = CalReal(calkey::kSqPositionToleranceSetUp) * 0.75;
  PostMessage(0x46F);
  return TRUE;
}

void CStationAlignDlg::Home() {
  if (!HomeTwice()) return;
  Texts(61393, 61392);
  win::Sleep(2000);
  // side_ is not reset, so homing after a lost target asks for the same nest again.
  Texts(61384, 61383, side_ == 0 ? 1 : 4);
  first_ = true;
  PostMessage(0x471);
}

void CStationAlignDlg::Track() {
  double xy[2];
  Nominal(legLength_, side_, station_, xy);
  ShowReadout(setupid::kNomX, xy[0]);
  ShowReadout(setupid::kNomY, xy[1]);
  ShowReadout(setupid::kNomZ, z_);
  ring_.Clear();
  first_ = true;
  StartStream();
}

void CStationAlignDlg::Tick() {
  double xy[2];
  Nominal(legLength_, side_, station_, xy);
  const double nominal[3] = {xy[0], xy[1], z_};
  ReadLive([&](double d, const double p[3]) {
    // The first distance after Track becomes the reference for telling whether the target has been
    // moved.
    if (first_) ref_ = d, first_ = false;
    std::copy(p, p + 3, held_);
    if (ShowLive(p, nominal, tol_, false, 0)) Texts(61395, 61235);
    // Only readings more than 1 mm from the reference enter the ring, so a target still resting
    // where it started cannot complete a check.
    if (std::fabs(d - ref_) > 0.001) ring_.Push(d);
    // Needs 16 readings, of which 15 must agree with the first to within 0.01 mm. Too few readings
    // or an unsteady set both mean that polling goes on.
    if (ring_.Check(15, 1e-5) != 1) return true;
    StopAll();
    ring_.Clear();
    PostMessage(0x483);
    return false;
  });
}

void CStationAlignDlg::Check() {
  double xy[2];
  Nominal(legLength_, side_, station_, xy);
  // Judges held_, the last position Tick saw before the readings were found steady.
  const bool inside = std::fabs(held_[0] - xy[0]) < tol_ && std::fabs(held_[1] - xy[1]) < tol_ &&
                      std::fabs(held_[2] - z_) < tol_;
  const int nest = side_ == 0 ? 1 : 4;
  if (inside) {
    ++count_;
    Texts(61397, 61396, nest);
    win::Sleep(2000);
    // Two passes in a row are needed, and the side changes after the first. A miss sets the count
    // back but keeps the side: pass at 1, miss at 4, pass at 4, pass at 1 ends the alignment.
    if (count_ >= 2) {
      Texts(61399, 61398);
      win::Sleep(2000);
      EndDialog(win::IDOK);
      return;
    }
    side_ ^= 1;
    Texts(61384, 61383, side_ == 0 ? 1 : 4);
    first_ = true;
  } else {
    count_ = 0;
    vorn::ui::SetDlgItemTextRes(m_hWnd, setupid::kStatus, 61394);
    SetDlgItemText(setupid::kInstruction, formatted(61401, nest));
  }
  PostMessage(0x471);
}

void CStationAlignDlg::OnCancel() {
  if (vorn::ui::MessageBoxRes(m_hWnd, kStrAskStop, kStrAskStopCaption, win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES)
    return;
  win::Sleep(300);
  if (link_.loggingIn()) return;
  // Stops the measurement without logging out, unlike the nest set-up's Closing; the link was
  // handed in by the caller and remains connected.
  StopAll();
  EndDialog(win::IDCANCEL);
}

}  // namespace vorn::qtune
