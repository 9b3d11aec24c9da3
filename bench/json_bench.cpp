// Figures of the JSON codec: encoding a reply with many report rows (beside
// nlohmann-json's dump() of the same reply as an ordered tree), and decoding
// creation requests.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/fields.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

// The best of a few rounds of `runs` calls each, in milliseconds per call:
// other work on the machine only ever makes a round slower.
template <class Fn>
double MillisecondsPerRun(int runs, Fn&& fn) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < runs; ++k) fn();
    std::chrono::duration<double, std::milli> d =
        std::chrono::steady_clock::now() - start;
    double per_run = d.count() / runs;
    best = round == 0 ? per_run : std::min(best, per_run);
  }
  return best;
}

// The reply {"Code":1,"Data":[rows...],"Msg":""} as nlohmann's ordered tree,
// with the keys of the field table in its order.
nlohmann::ordered_json ReplyTree(
    const std::vector<type_def::ReportModel>& rows) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    platform::ForEachField<type_def::ReportModel>(
        [&](const auto& f) { row[std::string(f.json)] = f.Get(r); });
    data.push_back(std::move(row));
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["Code"] = 1;
  reply["Data"] = std::move(data);
  reply["Msg"] = "";
  return reply;
}

}  // namespace

int main() {
  std::vector<type_def::ReportModel> rows(10000);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    auto& r = rows[k];
    r.Id = static_cast<std::int64_t>(k + 1);
    r.Type = "collision";
    r.Name = "Axis 3 stop <limit>";
    r.EventId = "report_20240501_10_00_00";
    r.Description = "operator note with some text & more";
    r.FilePath = "/root/tulm_ws/report/report_20240501_10_00_00.7z";
    r.AttchmentPaths = "/var/log/a.log,/var/log/b.log";
    r.EventTime = "2024-05-01 10:00:00.000";
    r.CreatedTime = "2024-05-01 10:00:01.234";
    r.Status = 3;
    r.Progress = 100;
  }
  std::size_t bytes = 0;
  double enc = MillisecondsPerRun(10, [&] {
    bytes = type_def::EncodeJson(type_def::CommonResWithData(1, rows)).size();
  });
  const nlohmann::ordered_json tree = ReplyTree(rows);
  std::size_t tree_bytes = 0;
  double dump =
      MillisecondsPerRun(10, [&] { tree_bytes = tree.dump().size(); });
  std::printf(
      "encode reply of %zu report rows: %.2f ms, nlohmann dump: %.2f ms, "
      "ratio %.2f\n",
      rows.size(), enc, dump, enc / dump);
  if (bytes == 0 || tree_bytes == 0) return 1;

  std::string body =
      R"({"EventTime":"2024-05-01 10:00:00.000","Source":1,"Code":42,"Type":"collision",)"
      R"("Name":"Axis 3","Info":"i","Description":"d","AttchmentPaths":["/a","/b","/c"],)"
      R"("Args":"x","LogTime":15,"AutoUpload":true})";
  double dec = MillisecondsPerRun(20000, [&] {
    type_def::CreateReportDto dto;
    (void)type_def::DecodeJson(body, dto);
  });
  std::printf("decode creation request: %.2f us\n", dec * 1000);

  std::string list = type_def::EncodeJson(rows);
  double dec_list = MillisecondsPerRun(5, [&] {
    std::vector<type_def::ReportModel> back;
    (void)type_def::DecodeJson(list, back);
  });
  std::printf("decode list of %zu report rows: %.2f ms\n", rows.size(),
              dec_list);
  return 0;
}
