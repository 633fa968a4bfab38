// Machine-wide names the layer gives out: shared-memory blocks, their locks and
// window endpoints. A process with VELKON_TEST_NAMESPACE set lives in that
// namespace: the layer adds it to every such name, so the objects of a test
// never meet those of a running program or of another suite. Only tests set it
// (each test process picks a fresh value; its children inherit it).
#pragma once

#include <functional>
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
// XDG_RUNTIME_DIR and HOME). Each part below the runtime directory or the
// home is reached as the settings store's are: directories of the user's or
// root's that no one else can write to, links of theirs only; missing parts
// are made 0700. Used only when it is a directory of the user's own closed to
// others: otherwise empty, and *why (when given) names the part that is
// wrong, its owner and mode, and what to do about it.
std::string PrivateDirectory(std::string* why = nullptr);

// ---- internal, exposed for tests -------------------------------------------------------
namespace win_user_files_detail {
// Called in every walk that starts at the home, once the home is open and
// checked and before anything below it is looked up: the tests flip a home
// that is a link there. Null removes it.
void SetHomeCheckedHook(std::function<void()> hook);
}  // namespace win_user_files_detail
