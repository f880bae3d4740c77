// The README's tables against the code: every operand and flag word the
// parser knows is in the operand table and every row there is one the parser
// accepts; every environment variable the sources read is in the variables
// table and every row there is read somewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/tframe/file_hash.h"
#include "qxdd_opt.h"

namespace {

const std::string kTop = std::string(QX_TEST_SRC_DIR) + "/../..";

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The rows of the first table under "## <title>": first cell (without its
// backticks) to the rest of the row.
std::vector<std::pair<std::string, std::string>> table_rows(const std::string &title) {
  std::string text = slurp(kTop + "/README.md");
  std::vector<std::pair<std::string, std::string>> rows;
  size_t at = text.find("\n## " + title + "\n");
  if (at == std::string::npos) return rows;
  size_t end = text.find("\n## ", at + 1);
  std::istringstream in(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  static const std::regex kRow("^\\| `([^`]+)` \\|(.*)$");
  std::string line;
  bool seen = false;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kRow)) {
      rows.emplace_back(m[1], m[2]);
      seen = true;
    } else if (seen && line.rfind("|", 0) != 0) {
      break;  // the end of the first table
    }
  }
  return rows;
}

// The backticked words of a cell.
std::set<std::string> words(const std::string &cell) {
  std::set<std::string> w;
  static const std::regex kWord("`([^`]+)`");
  for (std::sregex_iterator i(cell.begin(), cell.end(), kWord), e; i != e; ++i) w.insert((*i)[1]);
  return w;
}

// The values cell: the second of the row.
std::string values_cell(const std::string &rest) {
  size_t a = rest.find('|');
  return rest.substr(0, a);
}

int parse_one(const std::string &arg, qxdd_parse_result *res) {
  dd_opt o;
  dd_opt_defaults(&o);
  const char *argv[] = {arg.c_str()};
  int st = qxdd_parse(1, argv, &o, res);
  qxdd_opt_free(&o);
  return st;
}

TEST(Readme, OperandTableIsTheParsersTable) {
  auto rows = table_rows("Operands");
  ASSERT_FALSE(rows.empty()) << "no table under \"## Operands\" in README.md";
  std::set<std::string> parser, readme;
  for (int i = 0; qxdd_operand_key(i); i++) parser.insert(qxdd_operand_key(i));
  ASSERT_EQ(parser.size(), 33u);
  for (const auto &[key, rest] : rows) {
    EXPECT_TRUE(readme.insert(key).second) << key << " is in the table twice";
    EXPECT_TRUE(parser.count(key)) << key << " is in the README but the parser does not know it";
    // Accepted: whatever the value, the parser does not refuse the key.
    qxdd_parse_result res;
    if (parse_one(key + "=1", &res) == QXDD_PARSE_USAGE) {
      EXPECT_EQ(std::string(res.operand), key);
    }
  }
  for (const auto &k : parser) EXPECT_TRUE(readme.count(k)) << k << " is accepted but missing from the README";
  // Keys that are no operands, though the usage text names them.
  qxdd_parse_result res;
  for (const char *bad : {"retry=3", "proxy_name=x"}) {
    EXPECT_EQ(parse_one(bad, &res), QXDD_PARSE_USAGE) << bad;
    EXPECT_FALSE(readme.count(std::string(bad, strchr(bad, '=') - bad))) << bad;
  }
}

TEST(Readme, FlagWordsAndModeValuesAreThoseTheParserTakes) {
  std::map<std::string, std::string> cells;
  for (const auto &[key, rest] : table_rows("Operands")) cells[key] = values_cell(rest);
  for (const char *op : {"conv", "iflag", "oflag", "status"}) {
    std::set<std::string> code;
    for (const char *const *w = qxdd_flag_words(op); *w; w++) code.insert(*w);
    EXPECT_EQ(words(cells[op]), code) << op;
  }
  // Hash names: every name the hash-mode parser knows, and nothing else.
  std::set<std::string> names;
  for (uint32_t bit = 1; bit & FILE_HASH_ALL; bit <<= 1) names.insert(file_hash_mode_2_str(bit));
  EXPECT_EQ(words(cells["hash_mode"]), names);
  for (const auto &n : names) EXPECT_GT(file_hash_mode_2_int(n.c_str()), 0) << n;
  // Each listed diff_mode value parses.
  ASSERT_FALSE(words(cells["diff_mode"]).empty());
  for (const auto &v : words(cells["diff_mode"])) {
    qxdd_parse_result res;
    EXPECT_EQ(parse_one("diff_mode=" + v, &res), QXDD_PARSE_OK) << v;
  }
  for (const char *v : {"cool_down=30-5", "cool_down=30_5", "clear_mode=00", "clear_mode=FF", "clear_mode=100"}) {
    qxdd_parse_result res;
    EXPECT_EQ(parse_one(v, &res), QXDD_PARSE_OK) << v;
  }
}

TEST(Readme, EnvironmentTableIsWhatTheSourcesRead) {
  std::set<std::string> code, readme;
  static const std::regex kGet("\\b(?:os_)?getenv(?:_int|_size)?\\(\"([A-Za-z_][A-Za-z0-9_]*)\"");
  for (const auto &e : std::filesystem::recursive_directory_iterator(kTop + "/src")) {
    std::string ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::string text = slurp(e.path());
    for (std::sregex_iterator i(text.begin(), text.end(), kGet), end; i != end; ++i) code.insert((*i)[1]);
  }
  ASSERT_TRUE(code.count("NO_COLOR"));
  for (const auto &row : table_rows("Environment variables")) readme.insert(row.first);
  for (const auto &v : code) EXPECT_TRUE(readme.count(v)) << v << " is read by the tool but missing from the README";
  for (const auto &v : readme) EXPECT_TRUE(code.count(v)) << v << " is in the README but nothing reads it";
}

}  // namespace
