// EScError: the 255 texts against the table extracted from the design
// document (tests/data/pki/sc_error_texts.vec), the constructors' codes and
// CopyException's choice of class.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/utility_exceptions.h"
#include "pki/sc_error.h"
#include "foundation/socket_exception.h"

namespace jvo {
namespace {

// PyLiteral: decodes the Python string literal the extraction script wrote.
std::string PyLiteral(const std::string& lit) {
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    if (c == '\\' && i + 2 < lit.size()) {
      c = lit[++i];
      if (c == 'r') c = '\r';
      else if (c == 'n') c = '\n';
      else if (c == 't') c = '\t';
    }
    out.push_back(c);
  }
  return out;
}

TEST(ScError, EveryTextEqualsTheExtractedTable) {
  const std::string path = std::string(JVO_SOURCE_DIR) + "/tests/data/pki/sc_error_texts.vec";
  std::ifstream f(path);
  ASSERT_TRUE(f) << path;
  std::string line;
  int lineNo = 0, rows = 0;
  while (std::getline(f, line)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(path + ":" + std::to_string(lineNo));
    const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    const int code = std::stoi(line.substr(0, t1));
    const std::string text = PyLiteral(line.substr(t2 + 1));
    EXPECT_EQ(ScErrorText(static_cast<TScErrorCode>(code)), Utf8ToString(text)) << code;
    EScError e(static_cast<TScErrorCode>(code));
    EXPECT_EQ(e.ErrorCode(), code);
    EXPECT_EQ(e.Message(), Utf8ToString(text));
    ++rows;
  }
  EXPECT_EQ(rows, 255);
  // A few enumeration names that other code spells, checked against their numbers.
  EXPECT_EQ(seInternalError, 1);
  EXPECT_EQ(seFailureAlert, 100);
  EXPECT_EQ(seLexemNotFound, 212);
  EXPECT_EQ(seSizeCanNotBeChanged, 255);
}

TEST(ScError, ConstructorsAndFormatting) {
  EScError ok(seSuccess);
  EXPECT_EQ(ok.ErrorCode(), seSuccess);
  EXPECT_TRUE(ok.Message().empty());

  EScError plain(String(u"boom"));
  EXPECT_EQ(plain.ErrorCode(), seInternalError);
  EXPECT_EQ(plain.Message(), u"boom");

  EScError raw(seFailureAlert);
  EXPECT_EQ(raw.Message(), u"The other side has sent a failure alert: [%d]");
  EScError fmt = EScError::CreateFmt(ScErrorText(seFailureAlert), seFailureAlert, 40);
  EXPECT_EQ(fmt.Message(), u"The other side has sent a failure alert: [40]");
  EXPECT_EQ(fmt.ErrorCode(), 100);

  std::unique_ptr<Exception> clone(fmt.Clone());
  ASSERT_STREQ(clone->ClassName(), "EScError");
  EXPECT_EQ(clone->Message(), fmt.Message());
  EXPECT_EQ(static_cast<EScError&>(*clone).ErrorCode(), seFailureAlert);

  EScError two = EScError::CreateCode(seInvalidObjectClass, String(u"TA"), String(u"TB"));
  EXPECT_EQ(two.Message(), u"Invalid object class: TA expected instead of TB");
}

class DerivedSocketException : public SocketException {
 public:
  using SocketException::SocketException;
  JVO_EXCEPTION(DerivedSocketException)
};

TEST(ScError, CopyExceptionChoosesTheClassByOwnName) {
  EXPECT_EQ(CopyException(nullptr), nullptr);

  EScError sc = EScError::CreateCode(seBadKeyData, String(u"x"));
  auto c1 = CopyException(&sc);
  ASSERT_STREQ(c1->ClassName(), "EScError");
  EXPECT_EQ(c1->Message(), sc.Message());
  EXPECT_EQ(static_cast<EScError&>(*c1).ErrorCode(), seBadKeyData);

  SocketException so(String(u"Socket not connected"), 104);
  auto c2 = CopyException(&so);
  ASSERT_STREQ(c2->ClassName(), "SocketException");
  EXPECT_EQ(static_cast<SocketException&>(*c2).ErrorCode(), 104);

  DerivedSocketException d(String(u"derived"), 5);
  auto c3 = CopyException(&d);
  EXPECT_STREQ(c3->ClassName(), "Exception");
  EXPECT_EQ(c3->Message(), u"derived");

  const struct {
    std::unique_ptr<Exception> e;
    const char* cls;
  } cases[] = {
      {std::make_unique<ArgumentException>(String(u"a")), "ArgumentException"},
      {std::make_unique<InvalidDataException>(String(u"b")), "InvalidDataException"},
      {std::make_unique<InvalidOperationException>(String(u"c")), "InvalidOperationException"},
      {std::make_unique<JSONException>(String(u"d")), "JSONException"},
      {std::make_unique<OperationCanceledException>(String(u"e")), "OperationCanceledException"},
      {std::make_unique<EConvertError>(String(u"f")), "Exception"},
  };
  for (const auto& c : cases) {
    auto copy = CopyException(c.e.get());
    EXPECT_STREQ(copy->ClassName(), c.cls);
    EXPECT_EQ(copy->Message(), c.e->Message());
  }
}

}  // namespace
}  // namespace jvo
