/*
 * Builds a tag from an environment variable, escaping so that different values give different
 * tags: "a-b" becomes "na%2Db-", while unset or empty gives an empty string.
 */
#include "win/names.h"

#include <cstdlib>

std::string TestNamespaceTag() {
  const char* value = std::getenv(kTestNamespaceVariable);
  if (value == nullptr || *value == '\0') return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string tag = "n";
  for (const char* p = value; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      tag += *p;
    } else {
      tag += '%';
      tag += hex[c >> 4];
      tag += hex[c & 15];
    }
  }
  return tag + '-';
}
