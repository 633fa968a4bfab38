// Helpers for the files the layer keeps per user: the home directory, private
// directories and bounded file locks.
#pragma once

#include "win/user_dirs.h"

#include <string>

// Makes every missing directory of the absolute `path` with mode 0700.
bool MakeDirectories(const std::string& path);

// flock that gives up after `limitMs`: the layer's lock files are held only
// for a moment by processes of the user, so a lock still held after that
// belongs to a stuck process or to another user, and waiting on would hang
// the caller for good. False with errno EWOULDBLOCK when the time ran out.
bool FlockWithin(int fd, int operation, int limitMs);

// A descriptor (O_PATH) of the user's private directory (see PrivateDirectory
// in win/names.h); -1 when there is none we can trust, and then *why says
// which part is wrong and what to do. Every part below the runtime directory
// or the home, and the home itself, must be a real directory of ours or
// root's that no one else can write to, and the private directory ours with
// mode 0700; missing parts are made 0700. *path gets the directory's path
// either way.
int OpenPrivateDirectory(std::string* path, std::string* why);
