// The machine facts the core layer itself asks for, on the ground floor of
// the library so that every include runs downwards
// (apps -> service -> net -> platform -> core -> base):
//
//   string resources   the error-message table is built from them, during
//                      static initialisation (core/error_messages)
//   language tag       the command-line manager's language (core/
//                      commandline_manager)
//   local data folder  where the daily log file lives (core/logger)
//
// They keep the names of the platform layer (KOVA::Platform::Misc, Info,
// FileSystem, Xdg), which reaches them through platform/machine_info.h and
// platform/xdg_folders.h; nothing here includes anything of this project.
//
// Every answer is what the programs expect from the platform they were
// written for, taken from the Linux equivalent:
//   - string resources: the programs carry no string table, so every lookup
//     gives the empty text;
//   - language tag: from LANGUAGE, LC_ALL, LC_MESSAGES, LANG;
//   - local application data: the XDG data home.
//
// Nothing here keeps state between calls except the calling thread's UI
// language, which getString normalises. Every function may be called from
// any thread, as far as the environment may be read there (no other thread
// changes it with setenv meanwhile). Failures are reported through the
// result, never thrown (except std::bad_alloc).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace KOVA::Platform::Misc {

// The string resource with the number written in `id` (leading decimal
// digits; text that does not start with a number means resource 0), UTF-8.
// First normalises the calling thread's UI language (normalizeUILanguage);
// the change stays in force on that thread. There is no string table, so
// the result is always empty.
std::string getString(std::string id);

// The user's first preferred language tag, such as "en-US" or "de-DE";
// never empty (see languageTagFromLocale).
std::string getLanguage();

// --- Windows UI-language ids of the calling thread ---------------------
// A language id holds the primary language in its low 10 bits and the
// sub-language above them.

// The calling thread's UI language id; 0x0409 (English, United States)
// until setThreadUILanguage changes it on that thread.
unsigned short getThreadUILanguage();
void setThreadUILanguage(unsigned short languageId);

// The UI language getString settles on for `languageId`:
//   - Chinese (primary 4): Taiwan, Hong Kong SAR, Macao SAR (sub-language
//     1, 3, 5) give 0x0404 Traditional; every other sub-language, the
//     neutral one included, gives 0x0804 Simplified;
//   - Arabic, German, English, Spanish, French, Italian, Japanese, Korean,
//     Portuguese, Russian, Thai, Turkish, Indonesian, Vietnamese (primary
//     1, 7, 9, 10, 12, 16, 17, 18, 22, 25, 30, 31, 33, 42) keep the id
//     unchanged;
//   - every other primary language gives 9 (English, neutral).
unsigned short normalizeUILanguage(unsigned short languageId);

// The language tag from the locale variables, each given as its value
// (empty when unset). The first non-empty one of LANGUAGE (its first
// non-empty ":"-separated entry), LC_ALL, LC_MESSAGES and LANG is taken;
// ".codeset" and "@modifier" are dropped and "_" becomes "-". "C", "POSIX",
// nothing set, or nothing left after dropping gives "en-US".
std::string languageTagFromLocale(std::string_view language, std::string_view lcAll,
                                  std::string_view lcMessages, std::string_view lang);

// The local application data folder from its sources, each empty when
// unknown: Xdg::dataHome of the three.
std::filesystem::path localDataFolder(std::string_view xdgDataHome, std::string_view home,
                                      std::string_view userDatabaseHome);

}  // namespace KOVA::Platform::Misc

namespace KOVA::Platform::Info {

// Misc::getLanguage().
std::string getOsLanguage();

}  // namespace KOVA::Platform::Info

namespace KOVA::Platform::FileSystem {

// The per-user local application data folder: Xdg::dataHome(). Never
// empty; neither created nor tested for existence.
std::filesystem::path applicationSupportDirectory();

}  // namespace KOVA::Platform::FileSystem

namespace KOVA::Platform::Xdg {

// The home folder the user database gives the real user; empty when the
// user has no entry or no home folder there.
std::string userDatabaseHome();

// The data home from its sources, each empty when unknown: `xdgDataHome`
// when absolute, else `home` (when absolute) + "/.local/share", else
// `userDatabaseHome` + "/.local/share", else "/.local/share" (the root, as
// login takes it for a user without a home folder). Never empty. A relative
// value counts as unset: it would name a folder that moves with the current
// folder.
std::filesystem::path dataHome(std::string_view xdgDataHome, std::string_view home,
                               std::string_view userDatabaseHome);

// The data home from $XDG_DATA_HOME, $HOME and the user database (asked
// only when both variables leave it open). Never empty.
std::filesystem::path dataHome();

}  // namespace KOVA::Platform::Xdg
