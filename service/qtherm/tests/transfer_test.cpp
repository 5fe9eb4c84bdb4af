// The transfer dialog when the driver refuses its request at once: no wait for a completion,
// the refusal's code once the minimum time is over.
#include <gtest/gtest.h>

#include "dialogs.h"
#include "tracker_thread.h"
#include "vorn/ui/driver.h"
#include "win/clock.h"
#include "win/resources.h"

namespace {

using namespace win;

TEST(TransferDialog, RequestRefusedAtOnceEndsWithItsCodeAfterTheMinimumTime) {
  vorn::ui::Driver drv;
  HMODULE lib = LoadLibraryEx(QTHERM_RES_LIB, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(lib, nullptr);
  AfxSetResourceHandle(lib);
  vorn::qdrive::failNextWorkerStart();  // every request of this tracker is refused with 4
  vorn::qtherm::Unclaimed unclaimed;
  {
    CTracker tracker(&unclaimed);
    for (bool write : {false, true}) {
      TRACKER_DATA_REC records[2] = {};
      const char* names[] = {"AIR_TEMP_1.COMP_TYPE", "MAT_TEMP_1.COMP_TYPE"};
      vorn::qtherm::CTransferDlg dlg(tracker, unclaimed, names, 2, records, write);
      drv.on(140, [write](vorn::ui::DialogView& d) {
        EXPECT_EQ(d.text(1007), write ? "Sending Data" : "Retrieving Data");
      });
      const uint64_t start = GetTickCount64();
      EXPECT_EQ(dlg.DoModal(), IDOK);
      EXPECT_EQ(dlg.m_result, TRACKER_NO_THREAD);
      EXPECT_GE(GetTickCount64() - start, 1000u);
      EXPECT_LT(GetTickCount64() - start, 2000u);
    }
  }
  EXPECT_TRUE(drv.ok()) << drv.report();
  AfxSetResourceHandle(nullptr);
  FreeLibrary(lib);
}

}  // namespace
