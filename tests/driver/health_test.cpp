// The health line's words and durations, and the notices, through known sequences on the
// manual clock.
#include "driver/health.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/driver_state.h"

namespace rodirazid {
namespace {

TEST(Health, DurationsAndCounts) {
  struct Case {
    double seconds;
    const char* text;
  } durations[] = {
      {-3, "0 с"},           {0, "0 с"},
      {0.99, "0 с"},         {59.9, "59 с"},
      {60, "1 мин"},         {134, "2 мин 14 с"},
      {3599, "59 мин 59 с"}, {3600, "1 ч"},
      {3660, "1 ч 1 мин"},   {86399, "23 ч 59 мин"},
      {86400, "1 д"},        {2 * 86400 + 4 * 3600 + 5, "2 д 4 ч"},
  };
  for (const Case& c : durations) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;

  struct Count {
    std::uint64_t n;
    const char* text;
  } counts[] = {{0, "0 записей"},   {1, "1 запись"},      {2, "2 записи"},
                {4, "4 записи"},    {5, "5 записей"},     {11, "11 записей"},
                {12, "12 записей"}, {14, "14 записей"},   {21, "21 запись"},
                {83, "83 записи"},  {111, "111 записей"}, {1000000001, "1000000001 запись"}};
  for (const Count& c : counts) {
    EXPECT_EQ(CountWithNoun(c.n, "запись", "записи", "записей"), c.text) << c.n;
  }

  EXPECT_EQ(HealthText(HealthLine{}), "Всё в порядке");
  EXPECT_EQ(HealthText(HealthLine{{"A"}}), "A");
  EXPECT_EQ(HealthText(HealthLine{{"A", "B", "C"}}), "A (и ещё 2)");
}

// A day at a station: the server goes away, the station device is pulled and comes back,
// the CSM port fails and recovers, the station falls silent, the server comes back. Each step
// gives the figures at a time; the line and the notices of that look are checked.
TEST(Health, LineAndNoticesThroughASequence) {
  ManualClock clock;
  const DateTime t0 = clock.Now();
  const auto at = [&](double seconds) { return t0 + seconds / 86400.0; };

  StatusFigures f;
  f.stationPort = "COM3";
  f.stationState = StationPortState::kOpen;
  f.csmPort = "COM4";
  f.csmState = CsmPortState::kOpen;
  f.csmLinkState = kCsmLinkRestored;
  f.serverAddress = "127.0.0.1:12543";
  f.serverLinkUp = true;

  struct Step {
    double seconds;
    std::function<void()> change;
    std::vector<std::string> problems;
    std::vector<HealthNotice> notices;
  };
  const auto warning = [](const char* title, const char* text) {
    return HealthNotice{title, text, StatusLevel::kWarning};
  };
  const auto info = [](const char* title, const char* text) {
    return HealthNotice{title, text, StatusLevel::kInfo};
  };
  const Step steps[] = {
      {0, [] {}, {}, {}},
      // The link drops; it knew when (a second before this look). Records pile up.
      {10,
       [&] {
         f.serverLinkUp = false;
         f.serverSince = at(9);
         f.waiting = 1;
         f.oldestWaiting = at(9.5);
       },
       {"Сервер недоступен 1 с — ждёт 1 запись, старейшая 0 с"},
       {}},
      {18.9,
       [&] { f.waiting = 83; },
       {"Сервер недоступен 9 с — ждут 83 записи, старейшая 9 с"},
       {}},
      // Ten seconds without the server: now it is worth a notice, once.
      {19,
       [] {},
       {"Сервер недоступен 10 с — ждут 83 записи, старейшая 9 с"},
       {warning("Сервер недоступен",
                "Нет связи с сервером 127.0.0.1:12543 10 с. Записи сохраняются и будут "
                "отправлены, когда связь появится.")}},
      {20, [] {}, {"Сервер недоступен 11 с — ждут 83 записи, старейшая 10 с"}, {}},
      // The station's adapter is pulled: it goes first on the line.
      {30,
       [&] { f.stationState = StationPortState::kRetrying; },
       {"Порт станции COM3 потерян 0 с — сообщения станции не принимаются",
        "Сервер недоступен 21 с — ждут 83 записи, старейшая 20 с"},
       {warning("Порт станции COM3 потерян",
                "Сообщения станции не принимаются. Порт откроется снова, как только устройство "
                "появится.")}},
      {45,
       [] {},
       {"Порт станции COM3 потерян 15 с — сообщения станции не принимаются",
        "Сервер недоступен 36 с — ждут 83 записи, старейшая 35 с"},
       {}},
      {50,
       [&] { f.stationState = StationPortState::kOpen; },
       {"Сервер недоступен 41 с — ждут 83 записи, старейшая 40 с"},
       {info("Порт станции COM3 снова открыт", "Сообщения станции принимаются.")}},
      // The CSM adapter fails, then comes back; its session is broken meanwhile and after.
      {60,
       [&] {
         f.csmState = CsmPortState::kFailed;
         f.csmLinkState = kCsmLinkBroken;
       },
       {"Сервер недоступен 51 с — ждут 83 записи, старейшая 50 с",
        "Порт ЦСМ COM4 не открывается 0 с — сообщения ЦСМ не принимаются"},
       {warning("Порт ЦСМ COM4 не открывается",
                "Сообщения ЦСМ не принимаются. Порт открывается снова каждые несколько секунд.")}},
      {63,
       [&] { f.csmState = CsmPortState::kOpen; },
       {"Сервер недоступен 54 с — ждут 83 записи, старейшая 53 с", "Сеанс с ЦСМ прерван 0 с"},
       {info("Порт ЦСМ COM4 снова открыт", "Сообщения ЦСМ принимаются.")}},
      {64,
       [&] { f.csmLinkState = kCsmLinkRestored; },
       {"Сервер недоступен 55 с — ждут 83 записи, старейшая 54 с"},
       {}},
      // The server is back with records still to send.
      {134,
       [&] {
         f.serverLinkUp = true;
         f.serverSince = at(133);
       },
       {},
       {info("Связь с сервером восстановлена", "Отправляются ждущие записи: 83.")}},
      // The station falls silent beyond its limit, counted from its last message.
      {200,
       [&] {
         f.stationSilent = true;
         f.stationQuietSince = at(140);
       },
       {"Станция молчит 1 мин"},
       {warning("Станция молчит", "Нет сообщений станции 1 мин.")}},
      {214, [] {}, {"Станция молчит 1 мин 14 с"}, {}},
      {215,
       [&] {
         f.stationSilent = false;
         f.stationQuietSince = at(215);
       },
       {},
       {info("Сообщения станции поступают снова", "Станция снова на связи.")}},
      // A short outage (a reconnection) gets no notice, either way.
      {300,
       [&] {
         f.serverLinkUp = false;
         f.serverSince = at(298);
       },
       {"Сервер недоступен 2 с — ждут 83 записи, старейшая 4 мин 50 с"},
       {}},
      {305,
       [&] {
         f.serverLinkUp = true;
         f.waiting = 0;
         f.oldestWaiting = 0;
       },
       {},
       {}},
      // The operator stops the port during a silence: that is no recovery to announce, and a
      // port not started is a problem without a duration.
      {400,
       [&] { f.stationSilent = true; },
       {"Станция молчит 3 мин 5 с"},
       {warning("Станция молчит", "Нет сообщений станции 3 мин 5 с.")}},
      {401,
       [&] {
         f.stationSilent = false;
         f.stationState = StationPortState::kClosed;
       },
       {"Порт станции COM3 не открыт — сообщения станции не принимаются"},
       {}},
  };

  HealthWatch watch;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seconds);
    step.change();
    std::vector<HealthNotice> notices;
    const HealthLine line = watch.Look(f, at(step.seconds), notices);
    EXPECT_EQ(line.problems, step.problems);
    EXPECT_EQ(notices, step.notices);
  }
  EXPECT_FALSE(watch.ShowsDuration());  // only the port not started is left: nothing to count
}

// Without times of their own in the figures, problems count from the first look that saw
// them; a port never chosen reads so.
TEST(Health, ProblemsWithoutATimeOfTheirOwnCountFromTheFirstLook) {
  ManualClock clock;
  const DateTime t0 = clock.Now();
  StatusFigures f;  // nothing chosen, server never reached, CSM off
  HealthWatch watch;
  std::vector<HealthNotice> notices;
  EXPECT_EQ(
      watch.Look(f, t0, notices).problems,
      (std::vector<std::string>{"Сервер недоступен 0 с",
                                "Порт станции не выбран — сообщения станции не принимаются"}));
  EXPECT_TRUE(watch.ShowsDuration());
  EXPECT_EQ(HealthText(watch.Look(f, t0 + 75.0 / 86400, notices)),
            "Сервер недоступен 1 мин 15 с (и ещё 1)");
  ASSERT_EQ(notices.size(), 1u);  // after ten seconds, once
  EXPECT_EQ(notices[0].text,
            "Нет связи с сервером 1 мин 15 с. Записи сохраняются и будут отправлены, когда "
            "связь появится.");
}

}  // namespace
}  // namespace rodirazid
