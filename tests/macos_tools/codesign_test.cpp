/*
 * Tests the codesign tool by building app bundles in temporary folders, running the tool on them
 * through run_tool, and checking exit codes and standard error text. verify and describe wrap the
 * two command lines the tests use, and each runs from the bundle's parent folder. Each tamper case
 * starts from a freshly built bundle, so no change carries over into the next case. The last test
 * calls parse_signature_manifest directly on JSON text to check which manifests it rejects.
 */
#include "codesign/codesign_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "macos_tools/macos_tools_test_support.h"
#include "support/app_bundles.h"
#include "support/test_support.h"

namespace velmo::macos_tools {
namespace {

namespace stdfs = std::filesystem;

// Runs a strict, deep verification; an intact bundle is expected to exit 0 and print nothing on
// either stream.
testing::ToolRun verify(const stdfs::path& bundle) {
  return testing::run_tool("codesign", bundle.parent_path(),
                           {"--verify", "--deep", "--strict", bundle.string()});
}

// Runs codesign -dv; the tests expect its description on standard error, with standard output left
// empty.
testing::ToolRun describe(const stdfs::path& bundle) {
  return testing::run_tool("codesign", bundle.parent_path(), {"-dv", bundle.string()});
}

TEST(CodesignStandIn, AcceptsAnIntactBundleAndShowsItsTeamOnStandardError) {
  testing::TempDir dir;
  testing::AppBundle app = testing::chatgpt_app();
  // These files are added before the bundle is built, so the signature covers them, including one
  // inside a nested helper app that --deep also checks.
  app.extra_files = {{"Contents/Resources/app.asar", "resources"},
                     {"Contents/Frameworks/Helper.app/Contents/MacOS/Helper", "helper"}};
  const stdfs::path bundle = testing::build_app_bundle(dir.path(), app);

  testing::ToolRun verified = verify(bundle);
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // Joining both streams checks in one comparison that a successful verify prints nothing at all.
  EXPECT_EQ(verified.out + verified.err, "");

  testing::ToolRun described = describe(bundle);
  EXPECT_EQ(described.exit_code, 0);
  EXPECT_EQ(described.out, "");
  // The leading and trailing newlines make the match cover a whole line rather than part of a
  // longer one.
  EXPECT_NE(described.err.find("\nTeamIdentifier=2DC432GLL2\n"), std::string::npos)
      << described.err;
  EXPECT_NE(described.err.find("Identifier=com.openai.chat\n"), std::string::npos);
}

TEST(CodesignStandIn, RefusesABundleThatDiffersFromItsSignature) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> change;
    std::string reason;
  };
  // Each case makes one change to a signed bundle and names the text standard error must contain;
  // a link to /bin/sh counts as an added file, and a truncated manifest counts as an invalid
  // signature.
  const std::vector<Case> cases = {
      {"a changed file",
       [](const stdfs::path& b) { testing::write_all(b / "Contents/MacOS/ChatGPT", "evil"); },
       "file modified: "},
      {"an added file",
       [](const stdfs::path& b) { testing::write_all(b / "Contents/MacOS/extra", "x"); },
       "file added: "},
      {"a removed file", [](const stdfs::path& b) { stdfs::remove(b / "Contents/Info.plist"); },
       "file missing: "},
      {"an added link",
       [](const stdfs::path& b) { stdfs::create_symlink("/bin/sh", b / "Contents/MacOS/sh"); },
       "file added: "},
      {"a file turned into a folder",
       [](const stdfs::path& b) {
         // Replacing a signed file with a folder of the same name is expected to be reported as
         // missing, not as modified.
         stdfs::remove(b / "Contents/Info.plist");
         stdfs::create_directory(b / "Contents/Info.plist");
       },
       "file missing: "},
      {"no signature",
       [](const stdfs::path& b) { stdfs::remove_all(b / "Contents/_CodeSignature"); },
       "code object is not signed at all"},
      {"a broken signature",
       [](const stdfs::path& b) { testing::write_all(b / kSignatureManifest, "{\"files\":"); },
       "invalid signature"},
  };
  // A new TempDir and bundle per case keeps each change separate from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const stdfs::path bundle = testing::build_app_bundle(dir.path(), testing::chatgpt_app());
    c.change(bundle);
    testing::ToolRun verified = verify(bundle);
    // Every kind of tampering gives exit code 1; only the reason text tells the cases apart.
    EXPECT_EQ(verified.exit_code, 1);
    EXPECT_NE(verified.err.find(c.reason), std::string::npos) << verified.err;
  }
}

TEST(CodesignStandIn, DescribesAnAdHocSignatureAndRefusesToDescribeNone) {
  testing::TempDir dir;
  testing::AppBundle ad_hoc = testing::chatgpt_app();
  ad_hoc.name = "AdHoc.app";
  // Clearing the team gives an ad hoc signature, which describe still accepts, printing
  // TeamIdentifier=not set.
  ad_hoc.team.reset();
  testing::AppBundle unsigned_app = testing::chatgpt_app();
  unsigned_app.name = "Unsigned.app";
  unsigned_app.sign = false;

  testing::ToolRun team_less = describe(testing::build_app_bundle(dir.path(), ad_hoc));
  EXPECT_EQ(team_less.exit_code, 0);
  EXPECT_NE(team_less.err.find("\nTeamIdentifier=not set\n"), std::string::npos);

  testing::ToolRun none = describe(testing::build_app_bundle(dir.path(), unsigned_app));
  EXPECT_EQ(none.exit_code, 1);
  // An unsigned bundle must fail before any TeamIdentifier line is printed.
  EXPECT_EQ(none.err.find("TeamIdentifier="), std::string::npos);
  // A bundle path that does not exist also exits 1.
  EXPECT_EQ(describe(dir.path() / "Absent.app").exit_code, 1);
}

TEST(CodesignStandIn, AnswersTwoToACommandLineItDoesNotKnow) {
  testing::TempDir dir;
  const stdfs::path bundle = testing::build_app_bundle(dir.path(), testing::chatgpt_app());
  // Exit code 2 is expected for no arguments, --verify with no path, signing requests through -s
  // or --sign, and -d together with --verify.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--verify"},
      {"-s", "Developer ID", bundle.string()},
      {"--sign", "-", bundle.string()},
      {"-d", "--verify", bundle.string()},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(testing::run_tool("codesign", dir.path(), args).exit_code, 2);
  }
  // "-v" alone is the short form of --verify.
  EXPECT_EQ(testing::run_tool("codesign", dir.path(), {"-v", bundle.string()}).exit_code, 0);
}

TEST(SignatureManifest, RefusesPathsOutsideTheBundleAndMalformedEntries) {
  // Sixty-four hex characters make a well-formed digest; the cases below vary one part at a time.
  const std::string digest(64, 'a');
  auto manifest = [&](const std::string& files) {
    return R"({"identifier":"com.openai.chat","team":"2DC432GLL2","files":{)" + files + "}}";
  };
  // One valid entry must parse, so each rejection below comes from its single change.
  ASSERT_OK(parse_signature_manifest(manifest(R"("Contents/Info.plist":")" + digest + R"(")")));

  struct Case {
    std::string name;
    std::string text;
  };
  // Rejected inputs include a duplicate key, a step up with .., an absolute path, an empty step,
  // the manifest's own path, short or non-hex digests, a missing identifier, files given as an
  // array, a numeric team, and text after the closing brace.
  const std::vector<Case> cases = {
      {"a path given twice", manifest(R"("a":")" + digest + R"(","a":")" + digest + R"(")")},
      {"a step up", manifest(R"("Contents/../../x":")" + digest + R"(")")},
      {"an absolute path", manifest(R"("/etc/passwd":")" + digest + R"(")")},
      {"an empty step", manifest(R"("Contents//x":")" + digest + R"(")")},
      {"the manifest itself",
       manifest("\"" + std::string(kSignatureManifest) + "\":\"" + digest + "\"")},
      {"a short digest", manifest(R"("a":"abc")")},
      {"a digest that is not hex", manifest(R"("a":")" + std::string(64, 'g') + R"(")")},
      {"no identifier", R"({"files":{}})"},
      {"files not a map", R"({"identifier":"x","files":[]})"},
      {"a team of the wrong type", R"({"identifier":"x","team":7,"files":{}})"},
      {"trailing text", R"({"identifier":"x","files":{}} x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_signature_manifest(c.text).has_value());
  }
}

}  // namespace
}  // namespace velmo::macos_tools
