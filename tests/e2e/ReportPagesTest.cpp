// The collector's pages in a real browser: Debian's Chromium, headless,
// loads the groups page and a group page with the login, and the test reads
// the DOM Chromium built from them and keeps its screenshots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/LoopbackHttp.h"
#include "tests/support/Process.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/TempDir.h"
#include "tools/report-server/Users.h"

namespace {

const std::string Hostile = "<script>document.title='ran'</script> \"><img src=x onerror=\"document.title='ran'\">";

std::string Report(const std::string& line, const std::string& message) {
  return "VEK-Report 1\r\nProgram: Image Tool\r\nVersion: 2.2.0\r\n\r\nType         : EConvertError ( Exception )\r\n"
         "Unit         : F_Main\r\nLine         : " +
         line +
         "\r\nClass        : TfmMain\r\nFunction     : btnNextClick\r\nAddress      : 0x1\r\n"
         "Sender Class : TButton\r\nSender Name  : btnNext\r\nMessage      : " +
         message + "\r\nCall Stack   : F_Main::TfmMain.btnNextClick\r\n               Controls::TControl.Click\r\n";
}

class ReportPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0)
      GTEST_SKIP() << "Chromium is not installed (scripts/install-deps.sh installs it)";
    TUsers::SetPassword(Dir.File("users"), "dev", "correct horse");
    Server =
        std::make_unique<TServerChild>(std::vector<std::string>{REPORT_SERVER_EXE, "--port", "0", "--database",
                                                                Dir.File("reports.db"), "--users", Dir.File("users")},
                                       Dir.File("server.txt"));
    ASSERT_TRUE(Server->Started()) << Server->Output();
    for (const auto& [line, message] :
         std::vector<std::pair<std::string, std::string>>{{"412", Hostile},
                                                          {"87", "List index out of bounds (3)"},
                                                          {"87", "List index out of bounds (4)"},
                                                          {"87", "List index out of bounds (5)"}}) {
      const std::string body = Report(line, message);
      ASSERT_EQ(RawRequest(Server->Port(),
                           "POST /reports HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body)
                    .Status,
                201);
    }
  }

  // Chromium as the machine runs it headless, with a profile of its own.
  std::optional<std::string> Chromium(const std::string& what, const std::string& path) {
    const std::string url = "http://dev:correct%20horse@127.0.0.1:" + std::to_string(Server->Port()) + path;
    return RunAndRead(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--user-data-dir=" + Dir.File("profile-" + std::to_string(Runs++)), "--window-size=1100,800", what, url},
        {}, std::chrono::seconds(90));
  }

  TTempDir Dir;
  std::unique_ptr<TServerChild> Server;
  int Runs = 0;
};

TEST_F(ReportPagesTest, BrowserBuildsThePagesWithoutRunningReportText) {
  const std::optional<std::string> groups = Chromium("--dump-dom", "/");
  ASSERT_TRUE(groups) << "Chromium failed";
  EXPECT_EQ(groups->find("<script"), std::string::npos);
  EXPECT_EQ(groups->find("<img"), std::string::npos);
  EXPECT_NE(groups->find("<title>VEK reports: groups</title>"), std::string::npos);  // no script renamed it
  EXPECT_NE(groups->find("&lt;script&gt;document.title='ran'&lt;/script&gt; \"&gt;&lt;img"), std::string::npos);
  EXPECT_NE(groups->find("<p id=\"summary\">Groups 1–2 of 2</p>"), std::string::npos);
  EXPECT_NE(groups->find("<td class=\"count\">3</td>"), std::string::npos);

  const std::optional<std::string> group = Chromium("--dump-dom", "/groups/2");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->find("<script"), std::string::npos);
  EXPECT_NE(group->find("<span id=\"count\">3</span>"), std::string::npos);
  EXPECT_NE(group->find("data-count=\"3\""), std::string::npos);  // today's bar
  EXPECT_NE(group->find("List index out of bounds (5)"), std::string::npos);

  for (const std::string path : {"/", "/groups/1"}) {
    const std::string png = Dir.File(path == "/" ? "groups.png" : "group.png");
    ASSERT_TRUE(Chromium("--screenshot=" + png, path));
    EXPECT_GT(std::filesystem::file_size(png), 10000u) << png;
    if (const char* keep = std::getenv("BREVANT_TEST_SCREENSHOTS"))
      std::filesystem::copy_file(png, std::string(keep) + "/report-" + std::filesystem::path(png).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
