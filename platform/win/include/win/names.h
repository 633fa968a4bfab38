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

// The user's private directory for the layer's per-user objects that no other
// user may take first (window endpoints, the lock of the named file mappings):
// $XDG_RUNTIME_DIR/velkon when that runtime directory is the user's own and
// closed to others, else <home>/.cache/velkon-system/run-<host name>. Every
// process of the user applies the same rule (so they need the same
// XDG_RUNTIME_DIR and HOME). Made mode 0700 when missing, and used only when
// it is a directory of the user's own closed to others: otherwise empty, and
// *why (when given) says what is wrong and what to do about it.
std::string PrivateDirectory(std::string* why = nullptr);
