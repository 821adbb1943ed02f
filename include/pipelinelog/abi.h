// The layout version of what a component compiles in from pipelineLog.h, and how a component
// built against another layout is kept from running on this library.
//
// A component's object code holds the library's structures and reads or writes their fields
// itself: call sites (plog_detail::CallSite, TagLimits), the recorder's sites and record words
// (RecordSite, RecordGeneration, the kRecord* constants), and the classes of pipelineLog.h
// (LogPriority and Logger, which a component may construct or read; LogMessage, which it keeps
// on its stack). A component and a library that disagree on one of them would corrupt memory.
//
// Two marks carry the version, and a mismatch fails when the component is loaded or linked:
//   - the namespace of the machinery: everything in plog_detail lives in the inline namespace
//     plog_detail::v<PLOG_ABI_VERSION>, so every library call a macro makes names the version
//     of the header it was compiled with. A component built against another version names
//     functions this library does not define: the link fails with an undefined reference, and
//     loading a prebuilt one fails with "cannot locate symbol" (bionic, which binds every symbol
//     at load) or "undefined symbol" (glibc; with lazy binding, a component that names only
//     functions of it stops at its first call, "symbol lookup error", before it touches a field).
//   - the symbol version of every exported name (src/libpipelinelog.map.txt's node
//     PIPELINELOG_<PLOG_ABI_VERSION>): a component linked against a library of another layout
//     version asks for names of that version, which this library does not have, and does not
//     load, also where it calls nothing of plog_detail (only _log() and the classes).
//
// The rule: a change to any of these layouts, to the meaning of a field or a record word, or to
// an inline function that reads or writes one, bumps PLOG_ABI_VERSION, renames the map's node and
// the version in tests/exportedSymbols.txt, and rewrites the table of the new version in
// src/pipelineLogLayout.cpp. That table states every size and offset above: a layout changed
// without the version no longer builds.
#pragma once

#define PLOG_ABI_VERSION 4

#define PLOG_ABI_JOIN2_(a, b) a##b
#define PLOG_ABI_JOIN_(a, b) PLOG_ABI_JOIN2_(a, b)
// The inline namespace of plog_detail: v4 for version 4.
#define PLOG_ABI_NAMESPACE PLOG_ABI_JOIN_(v, PLOG_ABI_VERSION)
