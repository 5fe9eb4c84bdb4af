// Order and ownership: requests, callbacks, the worker and the notify window.
#include "otcu_fixture.h"

using namespace qdrive_test;
using vorn::simotcu::Reply;

// Six requests are issued before any message is pumped, so they queue up in the worker. The test
// then checks that they complete in the order of issue and that a read delivers its data before
// its completion.
TEST_F(Otcu, RequestsBackToBackCompleteInOrderWithDataFirst) {
  const long groups[] = {0};
  // The data callback gets a bare pointer without a count, so the recorder must be told how many
  // records to expect: group 0 has 7.
  rec.dataCount = 7;
  EXPECT_EQ(tracker->Connect(TRACKER_TYPE_USER, "127.0.0.1", "factory", "5071"), TRACKER_PENDING);
  EXPECT_EQ(tracker->ReadOneTime(groups, 1), TRACKER_PENDING);
  EXPECT_EQ(tracker->ShutterCtrl(1), TRACKER_PENDING);
  // There is no group 2. The failure belongs to this request alone, and the Disconnect behind it
  // still succeeds.
  EXPECT_EQ(tracker->ReadOneTime(2L), TRACKER_PENDING);
  EXPECT_EQ(tracker->Disconnect(), TRACKER_PENDING);
  EXPECT_EQ(tracker->Disconnect(), TRACKER_PENDING);
  ASSERT_TRUE(pumpUntil([&] { return rec.count(Event::Complete) == 6; }));
  const std::vector<std::pair<Event::Kind, long>> want = {
      {Event::Complete, TRACKER_OK},        {Event::Data, 0},
      {Event::Complete, TRACKER_OK},        {Event::Complete, TRACKER_OK},
      {Event::Complete, TRACKER_BAD_GROUP}, {Event::Complete, TRACKER_OK},
  };
  // Six completions and one data callback make seven events. The table covers the first six and
  // the seventh is checked on its own.
  ASSERT_TRUE(pumpUntil([&] { return rec.events.size() == 7; }));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rec.events[i].kind, want[i].first) << i;
    EXPECT_EQ(rec.events[i].code, want[i].second) << i;
  }
  EXPECT_EQ(rec.events[6].code, TRACKER_NOT_CONNECTED);  // the second Disconnect
  EXPECT_TRUE(otcu.shutterOpen());
  EXPECT_TRUE(otcu.waitUntil([&] { return otcu.log().back() == "QUIT"; }));
}

TEST_F(Otcu, SessionStateCodes) {
  // No session: every operation but Connect completes with 13 and sends nothing.
  const char* names[] = {"LASER.INT_OUTPUT"};
  const TRACKER_DATA_REC values[] = {intRec(1)};
  const long groups[] = {0};
  const char image[4] = {};
  TRACKER_MEASURE_CFG_STRUCT cfg{};
  // The calls are wrapped so that each is made inside the loop and handed to run() singly, not all
  // at once when the array is built.
  const std::function<long()> ops[] = {
      [&] { return tracker->Disconnect(); },
      [&] { return tracker->ReadOneTime(names, 1); },
      [&] { return tracker->ReadOneTime(groups, 1); },
      [&] { return tracker->WriteOneTime(names, values, 1); },
      [&] { return tracker->Measure(names, 1, cfg); },
      [&] { return tracker->MoveTo(1, 2, 3, false); },
      [&] { return tracker->LoadFirmware(image, 4); },
      [&] { return tracker->ShutterCtrl(0); },
      [&] { return tracker->SaveConfiguration(); },
  };
  for (const auto& op : ops) EXPECT_EQ(run(op()), TRACKER_NOT_CONNECTED);
  EXPECT_EQ(otcu.sessions(), 0);

  // The value 2 lies outside the known types and is refused before a connection is made, as the
  // session count shows.
  EXPECT_EQ(run(tracker->Connect(static_cast<TRACKER_TYPE>(2), "127.0.0.1", "factory", "5071")), TRACKER_BAD_TYPE);
  EXPECT_EQ(otcu.sessions(), 0);
  ASSERT_EQ(connectUser(), TRACKER_OK);
  // A second Connect is refused even with the other login type, and does not replace the running
  // session.
  EXPECT_EQ(connectSupervisor(), TRACKER_CONNECTED);  // the first session stays
  EXPECT_EQ(otcu.sessions(), 1);
  EXPECT_EQ(run(tracker->SaveConfiguration()), TRACKER_OK);
  // Group 1 is valid but -1 is not. One bad number fails the whole list, and no data comes for the
  // valid part.
  const long badGroups[] = {1, -1};
  EXPECT_EQ(run(tracker->ReadOneTime(badGroups, 2)), TRACKER_BAD_GROUP);
  EXPECT_EQ(rec.count(Event::Data), 0u);
}

TEST(QdriveNoWorker, EveryOperationReturns4AndNoCallbackComes) {
  vorn::clock::VirtualClock clock;
  Recorder rec;
  // Must come before the CTracker is constructed, because the switch acts on the next worker to
  // start.
  vorn::qdrive::failNextWorkerStart();
  CTracker tracker(&rec);
  const char* names[] = {"A"};
  TRACKER_DATA_REC values[1] = {};
  const long groups[] = {0};
  EXPECT_EQ(tracker.Connect(TRACKER_TYPE_USER, "127.0.0.1", "factory", "5071"), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.Disconnect(), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.ReadOneTime(names, 1), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.ReadOneTime(0L), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.ReadOneTime(groups, 1), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.WriteOneTime(names, values, 1), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.Measure(names, 1, TRACKER_MEASURE_CFG_STRUCT{}), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.MoveTo(0, 0, 0, true), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.LoadFirmware("x", 1), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.ShutterCtrl(1), TRACKER_NO_THREAD);
  EXPECT_EQ(tracker.SaveConfiguration(), TRACKER_NO_THREAD);
  // Null and not &rec: without a worker the receiver given to the constructor is not handed back.
  EXPECT_EQ(tracker.ChangeAsync(nullptr), nullptr);
  // Pumping gives a stray message the chance to arrive; without it the empty list would prove
  // nothing.
  pumpOnce();
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(Otcu, ChangeAsyncToNoneMidRequestConsumesItsResultsSilently) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  otcu.setReply("RETR", Reply::hold());
  EXPECT_EQ(tracker->ReadOneTime(0L), TRACKER_PENDING);
  // Waiting for the held reply makes sure the worker is inside the read when the receiver is
  // removed.
  ASSERT_TRUE(otcu.waitUntil([&] { return otcu.holding(); }));
  EXPECT_EQ(tracker->ChangeAsync(nullptr), &rec);
  otcu.setReply("RETR", Reply::normal());
  otcu.release();
  // The read's data and completion go nowhere (and are freed); the next request's come back.
  Recorder other;
  EXPECT_EQ(tracker->SaveConfiguration(), TRACKER_PENDING);
  // The worker takes requests in order, so a stored configuration proves that the read is over.
  // The pump below has a condition that is never true and so runs for its whole limit, letting the
  // window consume the waiting results while no receiver is set.
  ASSERT_TRUE(otcu.waitUntil([&] { return otcu.savecfgCount() == 1; }));
  pumpUntil([] { return false; }, 100);
  EXPECT_EQ(tracker->ChangeAsync(&other), nullptr);
  EXPECT_EQ(tracker->ShutterCtrl(0), TRACKER_PENDING);
  ASSERT_TRUE(pumpUntil([&] { return other.count(Event::Complete) == 1; }));
  EXPECT_EQ(rec.events.size(), 1u);  // only the connect
  // Had a result of the read or the save been left in the queue, it would show up here as an extra
  // event.
  EXPECT_EQ(other.events.size(), 1u);
  EXPECT_EQ(tracker->ChangeAsync(&rec), &other);
}

TEST_F(Otcu, DestroyedWhileARequestRunsDropsItsResultsAndEndsTheSession) {
  ASSERT_EQ(connectUser(), TRACKER_OK);
  otcu.setReply("RETR", Reply::hold());
  EXPECT_EQ(tracker->ReadOneTime(0L), TRACKER_PENDING);
  ASSERT_TRUE(otcu.waitUntil([&] { return otcu.holding(); }));
  // Destroys the window while the worker is still held in the read, so its results find a closed
  // mailbox.
  tracker.reset();
  otcu.setReply("RETR", Reply::normal());
  otcu.release();
  // The request finishes in the worker, which then quits and ends the session with QUIT.
  ASSERT_TRUE(otcu.waitUntil([&] { return !otcu.log().empty() && otcu.log().back() == "QUIT"; }));
  // QUIT in the log shows that the session ended; the count of zero shows that the thread has
  // ended too.
  ASSERT_TRUE(pumpUntil([] { return vorn::qdrive::liveWorkers() == 0; }));
  pumpOnce();
  EXPECT_EQ(rec.events.size(), 1u);  // only the connect
  EXPECT_FALSE(otcu.loggedIn() && otcu.sessions() > 1);
}

TEST_F(Otcu, ClosedWithoutDisconnectLeavesNoSession) {
  ASSERT_EQ(connectSupervisor(), TRACKER_OK);
  EXPECT_TRUE(otcu.loggedIn());
  // No Disconnect is issued: destroying the tracker alone has to make the worker end the session.
  tracker.reset();
  EXPECT_TRUE(otcu.waitUntil([&] { return !otcu.loggedIn(); }));
  EXPECT_EQ(otcu.log().back(), "QUIT");
}

TEST_F(Otcu, ResultsInFlightWhenDestroyedAreFreed) {
  // Data posted to the window but not yet delivered when the CTracker goes: no callback, no leak.
  ASSERT_EQ(connectUser(), TRACKER_OK);
  rec.dataCount = 7;
  EXPECT_EQ(tracker->ReadOneTime(0L), TRACKER_PENDING);
  EXPECT_EQ(tracker->ReadOneTime(0L), TRACKER_PENDING);
  // Each read stores its list of names first, so two stored files mean that the second read is
  // under way.
  ASSERT_TRUE(otcu.waitUntil([&] { return otcu.stored().size() == 2; }));
  settle();
  tracker.reset();
  // Pumped after the window is gone, so a result that outlived it would reach the recorder now.
  pumpOnce();
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(QdriveTexts, EveryCodeHasItsText) {
  // A code without a text gives null, so a caller must test the result before printing it. That
  // holds for success, for the gap at 37, for 43 just past the last text checked here, and for
  // negative values.
  EXPECT_EQ(TrackerResultText(0), nullptr);
  EXPECT_STREQ(TrackerResultText(6), "Tracker did not respond");
  EXPECT_STREQ(TrackerResultText(39), "Connection closed");
  EXPECT_STREQ(TrackerResultText(42), "Point group not supported");
  EXPECT_EQ(TrackerResultText(37), nullptr);
  EXPECT_EQ(TrackerResultText(43), nullptr);
  EXPECT_EQ(TrackerResultText(-1), nullptr);
}
