// The hint for an attribute a node refused: every attribute of the class, also those that hold no
// value yet, with the near miss that was meant.
#include "host/attribute_refusal.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tamrisk::host {
namespace {

namespace tb = tamrisk::broker;

// A class that reports no attribute names at all and takes "Alpha" and "Beta"; "Beta" refuses
// the value "bad" with a broker exception.
int quietSet(CciContext*, CciChar* name, CciChar* value) {
  std::u16string n(reinterpret_cast<const char16_t*>(name));
  std::u16string v(reinterpret_cast<const char16_t*>(value));
  if (n == u"Beta" && v == u"bad") {
    cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, __FILE__, __LINE__, "setAttribute",
                      nullptr, 1, "Beta cannot be bad", nullptr);
  }
  return n == u"Alpha" || n == u"Beta" || n == u"label" ? 0 : CNI_ATTRIBUTE_NOT_FOUND;
}
CciContext* quietCreate(CciFactory*, CciChar*, CciNode*) {
  static int context;
  return &context;
}
void quietDelete(CciContext*) {}
void quietEvaluate(CciContext*, CciMessage*, CciMessage*, CciMessage*) {}
CniNodeFunctionTable quietTable = {0,
                                   {'N', 'V', 'F', 'T'},
                                   CNI_FUNCTION_TABLE_VERSION,
                                   quietCreate,
                                   quietDelete,
                                   nullptr,
                                   quietSet,
                                   nullptr,
                                   quietEvaluate,
                                   nullptr};

class AttributeRefusalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tb::loadPlugin(TAMRISK_PLUGIN);
    tb::defineNodeClass("QuietFactory", "QuietNode", &quietTable);
  }

  // Sets the attributes in order as the host does and returns the hint for the first refusal.
  std::string hint(const std::string& className,
                   const std::vector<std::pair<std::string, std::string>>& attributes) {
    tb::Node& node = flow_.addNode(className, "N" + std::to_string(++count_));
    std::vector<std::string> accepted;
    for (const auto& [name, value] : attributes) {
      try {
        node.setAttribute(name, value);
      } catch (const tb::Error& e) {
        return attributeRefusal(node, name, value, e, accepted);
      }
      accepted.push_back(name);
    }
    ADD_FAILURE() << "nothing was refused";
    return "";
  }

  tb::Flow flow_;
  int count_ = 0;
};

TEST_F(AttributeRefusalTest, ListsTheAttributesThatHoldNoValueThroughTheNearMiss) {
  // UuidCreateNode reports only attributes holding a value: CopyValueTo has none here.
  struct Case {
    std::string name;
    std::string hint;
  } cases[] = {
      {"CopyValueT0", "(did you mean 'CopyValueTo'?)"},   // wrong
      {"copyValueTo", "(did you mean 'CopyValueTo'?)"},   // wrong case
      {"CopyValuTo", "(did you mean 'CopyValueTo'?)"},    // missing
      {"CopyValueeTo", "(did you mean 'CopyValueTo'?)"},  // extra
      {"CopyVauleTo", "(did you mean 'CopyValueTo'?)"},   // swapped
  };
  for (const Case& c : cases) {
    std::string text =
        hint("UuidCreateNode", {{"IncludeSeparators", "true"}, {c.name, "Root.XML.message.uuid"}});
    EXPECT_EQ(text, "unknown attribute '" + c.name + "' " + c.hint +
                        "; UuidCreateNode has attributes IncludeSeparators, CopyValueTo")
        << c.name;
  }
  // Far from any name: no guess, and the attributes the node reports.
  EXPECT_EQ(hint("UuidCreateNode", {{"Destination", "x"}}),
            "unknown attribute 'Destination'; UuidCreateNode has attributes IncludeSeparators");
}

TEST_F(AttributeRefusalTest, AddsTheAttributesTheNodeTookWhenItReportsNone) {
  EXPECT_EQ(hint("QuietNode", {{"Beta", "1"}, {"Gamma", "1"}}),
            "unknown attribute 'Gamma'; QuietNode has attributes Beta");
  // A guess whose value the node refuses is still an attribute of the class.
  EXPECT_EQ(
      hint("QuietNode", {{"Alpha", "1"}, {"Betta", "bad"}}),
      "unknown attribute 'Betta' (did you mean 'Beta'?); QuietNode has attributes Alpha, Beta");
  EXPECT_EQ(hint("QuietNode", {{"Alpah", "1"}}),
            "unknown attribute 'Alpah' (did you mean 'Alpha'?); QuietNode has attributes Alpha");
  // Nothing known at all: the refusal as it came.
  EXPECT_NE(hint("QuietNode", {{"Omega", "1"}}).find("QuietNode 'N"), std::string::npos);
}

TEST_F(AttributeRefusalTest, KeepsTheNodesOwnTextForARefusedValue) {
  std::string text = hint("QuietNode", {{"Beta", "bad"}});
  EXPECT_NE(text.find("refused 'bad': Beta cannot be bad"), std::string::npos) << text;
  text = hint("UuidCreateNode", {{"CopyValueTo", "Nowhere"}});
  EXPECT_NE(text.find("UuidCreateNode '"), std::string::npos) << text;
  EXPECT_EQ(text.find("unknown attribute"), std::string::npos) << text;
}

}  // namespace
}  // namespace tamrisk::host
