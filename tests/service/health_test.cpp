// The health figures after a known sequence on the manual clock, as the endpoint serves
// them: Prometheus text checked by promtool, the JSON summary, the service manager's line.
#include "service/health.h"

#include <gtest/gtest.h>

#include "core/error_log.h"
#include "service/http_get.h"
#include "service/promtool.h"
#include "service/status_server.h"
#include "support/temp_dir.h"

namespace rodirazid {
namespace {

using testing::Body;
using testing::HttpGet;
using testing::PromtoolProblems;
using testing::TempDir;

TEST(Health, FiguresAfterAKnownSequenceAsTheEndpointServesThem) {
  TempDir dir;
  ManualClock clock;  // 17.05.2024 13:45:30
  DriverCounters counters;
  HealthBoard board(counters, clock, "8.1.2.57");
  StatusFigures picture;  // as the driver's tick publishes it
  picture.stationPort = "COM3";
  picture.stationState = StationPortState::kOpen;
  picture.csmPort = "COM4";
  picture.csmState = CsmPortState::kOpen;
  board.Publish(picture);

  // Each counter moves as its owner moves it. At 1 s a station message: decoded, spooled,
  // waiting while the server is away.
  clock.Advance(1000);
  counters.stationRecords = 1;
  counters.lastStationMessage = clock.Now();
  counters.spooled = 1;
  counters.waiting = 1;
  counters.oldestWaiting = clock.Now();
  // At 2 s a CSM object event with two bits set: one frame ACKed, two records.
  clock.Advance(1000);
  counters.csmAcked = 1;
  counters.csmRecords = 2;
  counters.lastCsmMessage = clock.Now();
  counters.spooled = 3;
  counters.waiting = 3;
  // At 3 s one frame refused while the queue file could not be written.
  clock.Advance(1000);
  counters.csmNaked = 1;
  (void)WriteErrorLog(dir / "error.txt", kErrorCsmMessageNotStored);
  // At 5 s the link comes up: two records acknowledged, the later CSM record still waits.
  clock.Advance(2000);
  counters.connections = 1;
  counters.linkChangedAt = clock.Now();
  counters.lastValidReply = clock.Now();
  counters.acknowledged = 2;
  counters.waiting = 1;
  counters.oldestWaiting = clock.Now() - 3.0 / 86400.0;  // the CSM record of 2 s
  picture.serverLinkUp = true;
  board.Publish(picture);
  // At 9 s someone looks.
  clock.Advance(4000);

  StatusServer server([&] { return board.Collect(); });
  ASSERT_FALSE(server.Start({"127.0.0.1", 0}));
  const std::string answer = HttpGet(server.Address().port, "/metrics");
  ASSERT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << answer;
  const std::string metrics = Body(answer);
  for (const char* line : {
           "rodirazid_build_info{version=\"8.1.2.57\"} 1\n",
           "rodirazid_uptime_seconds 9.000\n",
           "rodirazid_records_received_total{source=\"station\"} 1\n",
           "rodirazid_records_received_total{source=\"csm\"} 2\n",
           "rodirazid_records_delivered_total 2\n",
           "rodirazid_records_spooled_total 3\n",
           "rodirazid_records_waiting 1\n",
           "rodirazid_oldest_waiting_record_age_seconds 7.000\n",
           "rodirazid_records_lost_total 0\n",
           "rodirazid_server_link_up 1\n",
           "rodirazid_server_connections_total 1\n",
           "rodirazid_server_last_reply_age_seconds 4.000\n",
           "rodirazid_port_info{line=\"station\",name=\"COM3\"} 1\n",
           "rodirazid_port_state{line=\"station\",state=\"open\"} 1\n",
           "rodirazid_port_state{line=\"station\",state=\"closed\"} 0\n",
           "rodirazid_port_state{line=\"csm\",state=\"open\"} 1\n",
           "rodirazid_station_silent 0\n",
           "rodirazid_last_message_age_seconds{line=\"station\"} 8.000\n",
           "rodirazid_last_message_age_seconds{line=\"csm\"} 7.000\n",
           "rodirazid_csm_frames_total{answer=\"ack\"} 1\n",
           "rodirazid_csm_frames_total{answer=\"nak\"} 1\n",
           "rodirazid_error_log_lines_total{number=\"21\"} 1\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "in\n" << metrics;
  }
  EXPECT_EQ(PromtoolProblems(metrics), "");

  const std::string json = Body(HttpGet(server.Address().port, "/status"));
  for (const char* part :
       {"\"version\":\"8.1.2.57\"", "\"link_up\":true", "\"last_reply_age_seconds\":4.000",
        "\"port\":\"COM3\",\"state\":\"open\"", "\"frames_naked\":1",
        "\"waiting\":1,\"oldest_waiting_age_seconds\":7.000", "\"lost\":0",
        "\"error_log\":{\"21\":1}"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
  EXPECT_EQ(json.front(), '{');
  EXPECT_NE(HttpGet(server.Address().port, "/other").find("404"), std::string::npos);

  EXPECT_EQ(StatusSummary(board.Collect()),
            "сервер: связь есть; станция COM3: открыт; ЦСМ COM4: открыт; ждут отправки: 1, "
            "старейшая 7 с");
}

TEST(Health, NamesAndTextsFromOutsideCannotBreakEitherFormat) {
  HealthFigures f;
  f.version = "8.1.2.57";
  f.stationPort = "/dev/serial/by-id/usb-\"odd\"\\name\nx";
  const std::string metrics = PrometheusText(f);
  EXPECT_NE(metrics.find(R"(name="/dev/serial/by-id/usb-\"odd\"\\name\nx")"), std::string::npos)
      << metrics;
  EXPECT_EQ(PromtoolProblems(metrics), "");
  EXPECT_NE(StatusJson(f).find(R"("port":"/dev/serial/by-id/usb-\"odd\"\\name\nx")"),
            std::string::npos);
  EXPECT_EQ(StatusSummary(f),
            "сервер: связи нет; станция /dev/serial/by-id/usb-\"odd\"\\name x: закрыт; ЦСМ: "
            "выключен; ждут отправки: 0");
}

}  // namespace
}  // namespace rodirazid
