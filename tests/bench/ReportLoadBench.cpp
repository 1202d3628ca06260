// Load on the report collector, vek-report-server, on its two databases side
// by side: an SQLite file and a PostgreSQL server of the bench's own
// (initdb and pg_ctl in a temporary folder, as nobody when run as root).
//
//   1. 500 senders at once on loopback, each on its own kept-alive
//      connection, send reports of 40 faults: reports a second, the median,
//      99th percentile and worst reply; then every acknowledged reference is
//      looked up in the database, and the database holds nothing else.
//   2. The groups page and a group page with 1,000,000 reports in 10,000
//      groups (filled by SQL straight into the database): median and worst
//      time of 20 requests of each page.
//
// Usage: ReportLoadBench [--senders N] [--reports N] [--fill N] [--only sqlite|postgresql]
//   --senders N  concurrent senders (default 500)
//   --reports N  reports each sender sends (default 20)
//   --fill N     reports for the page figures, in N/100 groups (default 1000000)
// Bounded: every reply waits at most 30 s.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackHttp.h"
#include "tests/support/PostgresProcess.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tools/report-server/OpenStore.h"
#include "tools/report-server/Users.h"

namespace {

using TClock = std::chrono::steady_clock;

struct TSettings {
  int Senders = 500;
  int Reports = 20;
  long long Fill = 1000000;
  std::string Only;
};

struct TLoad {
  double PerSecond = 0;
  double MedianMs = 0, P99Ms = 0, WorstMs = 0;
  long long Acked = 0, Failed = 0, Missing = 0, Stored = 0;
};

struct TPageTimes {
  std::vector<std::pair<std::string, std::pair<double, double>>> Pages;  // name -> median, worst ms
};

std::string Report(const std::string& key, int fault) {
  return "VEK-Report 1\r\nProgram: Image Tool\r\nVersion: 2.2." + std::to_string(fault % 3) + "\r\nKey: " + key +
         "\r\n\r\nType         : EConvertError ( Exception )\r\nUnit         : F_Main\r\nLine         : " +
         std::to_string(100 + fault) +
         "\r\nClass        : TfmMain\r\nFunction     : btnNextClick\r\nAddress      : 0x004B2F1C\r\n"
         "Sender Class : TButton.TWinControl.TControl.TComponent.TPersistent.TObject\r\nSender Name  : btnNext\r\n"
         "Message      : '12,5x' is not a valid integer value (" +
         key +
         ")\r\nCall Stack   : F_Main::TfmMain.btnNextClick\r\n               Controls::TControl.Click\r\n"
         "               Controls::TWinControl.WndProc\r\n               Forms::TApplication.Run\r\n";
}

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

std::unique_ptr<TServerChild> StartCollector(const TTempDir& dir, const std::string& database) {
  TUsers::SetPassword(dir.File("users"), "dev", "bench password");
  return std::make_unique<TServerChild>(
      std::vector<std::string>{REPORT_SERVER_EXE, "--port", "0", "--database", database, "--users", dir.File("users"),
                               "--reports-per-minute", "0", "--max-connections", "2000"},
      dir.File("server.txt"));
}

TLoad SendLoad(const TSettings& settings, int port, const std::string& database) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(settings.Senders));
  std::vector<std::map<std::string, long long>> acked(static_cast<std::size_t>(settings.Senders));
  std::atomic<long long> failed{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < settings.Senders; ++s)
    senders.emplace_back([&, s] {
      TLoopbackConnection connection(port, std::chrono::seconds(30));
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < settings.Reports; ++i) {
        const std::string key = "b" + std::to_string(s) + "-" + std::to_string(i);
        const std::string body = Report(key, (s * settings.Reports + i) % 40);
        const auto start = TClock::now();
        std::optional<THttpReply> reply;
        if (connection.Send("POST /reports HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body))
          reply = connection.ReadReply();
        latencies[static_cast<std::size_t>(s)].push_back(
            std::chrono::duration<double, std::milli>(TClock::now() - start).count());
        if (!reply || reply->Status != 201) {
          ++failed;
          if (!reply) return;
          continue;
        }
        acked[static_cast<std::size_t>(s)][key] = std::stoll(reply->Body.substr(2));
      }
    });
  while (ready < settings.Senders) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = TClock::now();
  go = true;
  for (std::thread& t : senders) t.join();
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();

  TLoad load;
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (const auto& a : acked) load.Acked += static_cast<long long>(a.size());
  load.Failed = failed;
  load.PerSecond = static_cast<double>(load.Acked) / seconds;
  load.MedianMs = Percentile(all, 0.5);
  load.P99Ms = Percentile(all, 0.99);
  load.WorstMs = all.empty() ? 0 : all.back();
  const std::unique_ptr<IReportStore> store = OpenReportStore(database);
  for (const auto& a : acked)
    for (const auto& [key, id] : a) {
      const std::optional<TStoredReport> report = store->Report(id);
      if (!report || report->Text.find("(" + key + ")") == std::string::npos) ++load.Missing;
    }
  TGroupQuery query;
  query.Limit = 1000;
  for (const TGroup& g : store->Groups(query).Groups) load.Stored += g.Count;
  return load;
}

// Fills the database by SQL with `reports` reports in reports/100 groups,
// the counters kept as the collector keeps them.
void FillSqlite(const std::string& file, long long reports) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  const std::string groups = std::to_string(reports / 100);
  const std::string sql =
      "PRAGMA synchronous = OFF; BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      groups +
      ") INSERT INTO groups (id, signature, program, type, unit, class, function, line, message, total, first_seen, "
      "last_seen) SELECT i, 'sig' || i, 'Program ' || (i % 7), 'EFault' || (i % 13) || ' ( Exception )', "
      "'U_Unit' || (i % 50), 'TClass' || (i % 30), 'Method' || i, i % 900, 'message of fault ' || i, 100, "
      "strftime('%s','now') - 86400 * 60 + i, strftime('%s','now') - (i * 37) % 86400 FROM n;"
      "INSERT INTO group_versions SELECT id, '2.' || v, 100 / 3 FROM groups, (SELECT 0 AS v UNION SELECT 1 UNION "
      "SELECT 2);"
      "INSERT INTO group_days SELECT id, strftime('%s','now') / 86400 - d, 3 FROM groups, (WITH RECURSIVE m(d) AS "
      "(SELECT 0 UNION ALL SELECT d + 1 FROM m WHERE d < 29) SELECT d FROM m);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(reports) +
      ") INSERT INTO reports (group_id, received, program, version, executable, key, text) SELECT i % " + groups +
      " + 1, strftime('%s','now') - i % 5000000, 'Program', '2.' || (i % 3), '', NULL, "
      "printf('%.*c', 400, 'x') FROM n; COMMIT;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    std::fprintf(stderr, "fill: %s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
}

void FillPostgres(const std::string& url, long long reports) {
  PGconn* db = PQconnectdb(url.c_str());
  const std::string groups = std::to_string(reports / 100);
  const std::string sql =
      "SET synchronous_commit = off; BEGIN;"
      "INSERT INTO groups (id, signature, program, type, unit, class, function, line, message, total, first_seen, "
      "last_seen) SELECT i, 'sig' || i, 'Program ' || (i % 7), 'EFault' || (i % 13) || ' ( Exception )', "
      "'U_Unit' || (i % 50), 'TClass' || (i % 30), 'Method' || i, i % 900, 'message of fault ' || i, 100, "
      "extract(epoch from now())::bigint - 86400 * 60 + i, extract(epoch from now())::bigint - (i * 37) % 86400 "
      "FROM generate_series(1, " +
      groups + ") i; SELECT setval('groups_id_seq', " + groups +
      ");"
      "INSERT INTO group_versions SELECT id, '2.' || v, 33 FROM groups, generate_series(0, 2) v;"
      "INSERT INTO group_days SELECT id, extract(epoch from now())::bigint / 86400 - d, 3 FROM groups, "
      "generate_series(0, 29) d;"
      "INSERT INTO reports (group_id, received, program, version, executable, key, text) SELECT i % " +
      groups +
      " + 1, extract(epoch from now())::bigint - i % 5000000, 'Program', '2.' || (i % 3), '', NULL, repeat('x', 400) "
      "FROM generate_series(1, " +
      std::to_string(reports) + ") i; COMMIT; ANALYZE;";
  PGresult* result = PQexec(db, sql.c_str());
  if (PQresultStatus(result) != PGRES_COMMAND_OK) std::fprintf(stderr, "fill: %s\n", PQerrorMessage(db));
  PQclear(result);
  PQfinish(db);
}

TPageTimes TimePages(int port) {
  TPageTimes times;
  const std::string auth = "Authorization: Basic ZGV2OmJlbmNoIHBhc3N3b3Jk\r\n";  // dev:bench password
  HttpGet(port, "/", "", auth);                                                  // the login's hash, once
  for (const std::string page :
       {"/", "/?order=frequent", "/?program=Program%203&version=2.1", "/?page=150", "/groups/2"}) {
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      TLoopbackConnection connection(port, std::chrono::seconds(30));
      const auto start = TClock::now();
      connection.Send("GET " + page + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n");
      const std::optional<THttpReply> reply = connection.ReadReply();
      ms.push_back(std::chrono::duration<double, std::milli>(TClock::now() - start).count());
      if (!reply || reply->Status != 200) std::fprintf(stderr, "%s: %d\n", page.c_str(), reply ? reply->Status : 0);
    }
    const double median = Percentile(ms, 0.5);
    times.Pages.push_back({page, {median, ms.back()}});
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  TSettings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--senders") settings.Senders = std::atoi(argv[i + 1]);
    if (arg == "--reports") settings.Reports = std::atoi(argv[i + 1]);
    if (arg == "--fill") settings.Fill = std::atoll(argv[i + 1]);
    if (arg == "--only") settings.Only = argv[i + 1];
  }
  std::vector<std::string> names;
  std::vector<TLoad> loads;
  std::vector<TPageTimes> pages;
  std::unique_ptr<TPostgresServer> postgres;
  for (const std::string name : {"sqlite", "postgresql"}) {
    if (!settings.Only.empty() && settings.Only != name) continue;
    TTempDir dir;
    std::string database = dir.File("reports.db");
    if (name == "postgresql") {
      postgres = std::make_unique<TPostgresServer>();
      if (!postgres->Started()) {
        std::fprintf(stderr, "PostgreSQL did not start: %s\n", postgres->Problem().c_str());
        continue;
      }
      database = postgres->Url();
    }
    std::fprintf(stderr, "== %s: %d senders x %d reports\n", name.c_str(), settings.Senders, settings.Reports);
    std::unique_ptr<TServerChild> server = StartCollector(dir, database);
    if (!server->Started()) {
      std::fprintf(stderr, "the collector did not start: %s\n", server->Output().c_str());
      continue;
    }
    names.push_back(name);
    loads.push_back(SendLoad(settings, server->Port(), database));
    server.reset();
    // The page figures on a fresh database of `Fill` reports.
    TTempDir fillDir;
    std::string filled = fillDir.File("filled.db");
    if (name == "postgresql") {
      PGconn* db = PQconnectdb(database.c_str());
      PQclear(PQexec(db, "DROP SCHEMA public CASCADE; CREATE SCHEMA public;"));
      PQfinish(db);
      filled = database;
    }
    OpenReportStore(filled);  // the schema
    std::fprintf(stderr, "== %s: filling %lld reports\n", name.c_str(), settings.Fill);
    if (name == "postgresql")
      FillPostgres(filled, settings.Fill);
    else
      FillSqlite(filled, settings.Fill);
    std::unique_ptr<TServerChild> pageServer = StartCollector(fillDir, filled);
    pages.push_back(TimePages(pageServer->Port()));
    postgres.reset();
  }

  std::printf("%-44s", "");
  for (const std::string& n : names) std::printf("%16s", n.c_str());
  std::printf("\n");
  const auto row = [&](const char* label, auto value) {
    std::printf("%-44s", label);
    for (std::size_t i = 0; i < names.size(); ++i) std::printf("%16s", value(i).c_str());
    std::printf("\n");
  };
  const auto fixed = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  std::printf("%d senders at once, %d reports each:\n", settings.Senders, settings.Reports);
  row("  reports acknowledged (201)", [&](std::size_t i) { return std::to_string(loads[i].Acked); });
  row("  reports a second", [&](std::size_t i) { return fixed(loads[i].PerSecond); });
  row("  reply median (ms)", [&](std::size_t i) { return fixed(loads[i].MedianMs); });
  row("  reply 99th percentile (ms)", [&](std::size_t i) { return fixed(loads[i].P99Ms); });
  row("  reply worst (ms)", [&](std::size_t i) { return fixed(loads[i].WorstMs); });
  row("  failed sends", [&](std::size_t i) { return std::to_string(loads[i].Failed); });
  row("  acknowledged but not stored", [&](std::size_t i) { return std::to_string(loads[i].Missing); });
  row("  reports the groups count", [&](std::size_t i) { return std::to_string(loads[i].Stored); });
  std::printf("pages with %lld reports in %lld groups, median / worst of 20 (ms):\n", settings.Fill,
              settings.Fill / 100);
  for (std::size_t p = 0; p < (pages.empty() ? 0 : pages[0].Pages.size()); ++p)
    row(("  GET " + pages[0].Pages[p].first).c_str(), [&](std::size_t i) {
      return fixed(pages[i].Pages[p].second.first) + " / " + fixed(pages[i].Pages[p].second.second);
    });
  return 0;
}
