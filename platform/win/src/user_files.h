// Helpers for the files the layer keeps per user: the directories it keeps
// them in (the private directory, the settings store) and bounded file locks.
#pragma once

#include "win/user_dirs.h"

#include <string>

// flock that gives up after `limitMs`: the layer's lock files are held only
// for a moment by processes of the user, so a lock still held after that
// belongs to a stuck process or to another user, and waiting on would hang
// the caller for good. False with errno EWOULDBLOCK when the time ran out.
bool FlockWithin(int fd, int operation, int limitMs);

// What a directory of the user's is for: its refusals say so and what the
// user can set instead.
struct UserDirectoryPurpose {
  const char* what;       // "the private directory", "the settings store"
  std::string elsewhere;  // "set ... to a directory of yours ...", for places the user cannot mend
  bool privateLast;       // the last part ours with mode 0700; else ours and closed to writing by others
  bool create;            // make missing parts (0700); else a missing part is ENOENT, no refusal
};

// Where a walk starts: from "/" for an absolute path, or from the home (HOME,
// else the password entry's), which is looked up once and may be a link.
enum class WalkStart { kRoot, kHome };

// A descriptor (O_PATH) of the directory `below` ('/'-separated; from "/" it
// is the absolute path) under the start. Each part is opened below the one
// before by descriptor, checked on that descriptor and made (0700) when
// missing and `purpose.create`, so what is checked is what is used:
//  - a directory on the way must be ours or root's and writable by no one
//    else; group write is accepted when no other user is in the group (none
//    has it as primary group, and each name its entries list has a password
//    entry of the owner's uid); a root-owned sticky directory (/tmp) may lie
//    above a part of ours;
//  - a link on the way is followed when it is ours or root's (it lies in a
//    directory that passed), at most 40 of them; its target is walked the
//    same way, from "/" when absolute, else from the link's directory;
//  - the last part is a real directory of ours that no one else can write
//    to, with mode 0700 when `purpose.privateLast`.
// -1 otherwise: *why names the part that causes it, its owner and mode and
// what to do, and nothing is made where it was refused; a part missing
// without `create` is -1 with errno ENOENT and *why empty. *path (when
// given) gets the path as asked for, the start's path and `below`.
int OpenUserDirectory(WalkStart start, const std::string& below, const UserDirectoryPurpose& purpose,
                      std::string* path, std::string* why);

// A descriptor (O_PATH) of the user's private directory (see PrivateDirectory
// in win/names.h), walked by the rule above from the runtime directory or the
// home; -1 when there is none we can trust, and then *why says which part is
// wrong and what to do. *path gets the directory's path either way.
int OpenPrivateDirectory(std::string* path, std::string* why);
