// Fixed names shared across the library: JSON member names and the names of
// the launcher family's files, folders, pipe and task.
//
// Each constant is a namespace-scope const std::string, so every translation
// unit that includes this header holds its own copy, initialised before the
// unit's later statics: a static initialiser may read them safely as long as
// this header is included above it. Nothing modifies them.
#pragma once

#include <string>

namespace KOVA::Core {

// Member names of the upload metadata files.
namespace MetadataKeys {
const std::string files = "files";
const std::string timestamp = "timestamp";
const std::string fullpath = "fullpath";
const std::string hash = "hash";
const std::string size = "size";
const std::string status = "status";
const std::string symlink = "symlink";
}  // namespace MetadataKeys

// File-kind values of the metadata "status" member.
namespace FileKinds {
const std::string regular = "regular";
const std::string symdir = "symdir";
const std::string symfile = "symfile";
}  // namespace FileKinds

// Member names read from launcher server responses.
namespace ResponseKeys {
const std::string code = "code";
const std::string error = "error";
const std::string commandline = "commandline";
const std::string release = "release";
const std::string version = "version";
const std::string files = "files";
const std::string path = "path";
const std::string fileHash = "fileHash";
const std::string fileSize = "fileSize";
const std::string downloadUrl = "downloadUrl";
const std::string change = "change";
const std::string excludePath = "excludePath";
}  // namespace ResponseKeys

// Names of the launcher family's programs, files, folders and system objects.
namespace LauncherFamily {
const std::string launchUrlScheme = "kovalauncher:";
const std::string helperExe = "SkyharborLauncherHelper.exe";
const std::string agentExe = "SkyharborLauncherAgent.exe";
const std::string remoteAgentExe = "SkyharborRemoteLauncherAgent.exe";
const std::string agentTaskName = "SkyharborLauncherAgent Task";
const std::string launcherExe = "Kova_Launcher.exe";
const std::string updaterExe = "Kova_Updater.exe";
const std::string companyName = "Ziruzozedazura Corporation";
const std::string agentSchemePipe = R"(\\.\pipe\LauncherAgentSchemePipe)";
const std::string agentTaskDescription =
    "run the application as admin in the background state when Windows start up";
const std::string cefSubprocessExe = "cef.subprocess.exe";
const std::string cefSubprocessName = "cefsubprocess";
const std::string icuDataFile = "icudtl.dat";
const std::string vcRedistExe = "VC_redist.x64.exe";
const std::string uninstallerExe = "uninstaller.exe";
const std::string uninstallData = "unins000.dat";
const std::string uninstallExe = "unins000.exe";
const std::string uninstallMessages = "unins000.msg";
const std::string updaterFolder = "updater";
const std::string launchFolder = "launch";
const std::string localesFolder = "locales";
const std::string resourcesFolder = "resources";
const std::string tmpFolder = "tmpFolder";
const std::string metaJson = "meta.json";
const std::string iconKey = "icon";
}  // namespace LauncherFamily

}  // namespace KOVA::Core
