// The jack selection rules as the engineer meets them: clicks with Shift and Ctrl, read back
// from the buttons' pictures and the style buttons.
#include "qtherm_run.h"

#include "win/dialog.h"

namespace qtherm_test {
namespace {

using namespace win;

struct Click {
  int jack;
  UINT keys;
};
struct Case {
  const char* name;
  std::vector<Click> clicks;
  std::vector<int> selected;
};

TEST_F(QthermRun, SelectionRules) {
  const Case cases[] = {
      {"shift 0 to 6: one column", {{0, 0}, {6, MK_SHIFT}}, {0, 2, 4, 6}},
      {"shift 0 to 3: both columns", {{0, 0}, {3, MK_SHIFT}}, {0, 1, 2, 3}},
      {"shift 7 to 1: odd column upwards", {{7, 0}, {1, MK_SHIFT}}, {1, 3, 5, 7}},
      {"shift keeps the anchor", {{2, 0}, {6, MK_SHIFT}, {0, MK_SHIFT}}, {0, 2}},
      {"ctrl adds", {{1, 0}, {4, MK_CONTROL}}, {1, 4}},
      {"ctrl on a selected jack deselects only it", {{0, 0}, {6, MK_SHIFT}, {4, MK_CONTROL}}, {0, 2, 6}},
      {"then shift acts as a plain click", {{0, 0}, {6, MK_SHIFT}, {4, MK_CONTROL}, {5, MK_SHIFT}}, {5}},
      {"ctrl+shift adds a range", {{1, 0}, {5, MK_CONTROL}, {7, MK_SHIFT | MK_CONTROL}}, {1, 5, 7}},
      {"a plain click selects one", {{0, 0}, {3, MK_SHIFT}, {2, 0}}, {2}},
  };
  for (const Case& c : cases) {
    for (const Click& k : c.clicks) drv.on(102, [k](DialogView& d) { d.click(kJack[k.jack], k.keys); });
    drv.on(102, [&c](DialogView& d) { EXPECT_EQ(selectedJacks(d), c.selected) << c.name; });
  }
  // Without a selection the style buttons are disabled; a selection enables them.
  drv.on(102, [](DialogView& d) { d.click(kJack[0]); });
  drv.on(102, [](DialogView& d) { d.click(kJack[0], MK_CONTROL); });
  drv.on(102, [](DialogView& d) {
    EXPECT_TRUE(selectedJacks(d).empty());
    for (int id : {kAirOriginal, kAirNew, kMaterialOriginal, kMaterialNew}) {
      EXPECT_FALSE(d.enabled(id)) << id;
      EXPECT_EQ(d.value(id), 0) << id;
    }
    d.click(IDOK);
  });
  run({"127.0.0.1"});
  EXPECT_TRUE(drv.ok()) << drv.report();
}

}  // namespace
}  // namespace qtherm_test
