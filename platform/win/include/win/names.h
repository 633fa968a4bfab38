// Machine-wide names the layer gives out: shared-memory blocks, their locks and
// window endpoints. A process with VELKON_TEST_NAMESPACE set lives in that
// namespace: the layer adds it to every such name, so the objects of a test
// never meet those of a running program or of another suite. Only tests set it
// (each test process picks a fresh value; its children inherit it).
#pragma once

#include <string>

inline constexpr const char* kTestNamespaceVariable = "VELKON_TEST_NAMESPACE";

// Empty outside a namespace; otherwise "n<value>-" with every character of the
// value other than a letter, digit or '_' written as %XX, so the tag ends at
// its first '-' and no two namespaces share names.
std::string TestNamespaceTag();
