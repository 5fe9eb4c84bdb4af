// Identities of the OLE test servers: the document server and its older class, which converts
// automatically to it.
#pragma once
#include "win/com.h"

namespace comsrv {

inline constexpr win::CLSID CLSID_Doc = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x10}};
inline constexpr win::CLSID CLSID_DocOld = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x11}};
inline constexpr char kDocProgId[] = "Comsrv.Doc.1";
inline constexpr char kDocOldProgId[] = "Comsrv.DocOld.1";
inline constexpr char kDocExtension[] = ".cdoc";  // HKCR\.cdoc names Comsrv.Doc.1
// The document's text lives in this stream of its storage.
inline constexpr char16_t kDocStream[] = u"Contents";

// comsrv_doc's call log: one line per call, taken (and emptied) by the test.
using DocLogTakeFn = char* (*)();
// comsrv_doc_fail_file_save(1): IPersistFile::Save writes a few bytes and fails (0 ends it).
using DocFailFileSaveFn = void (*)(int);
// comsrv_doc_without_persist_file(1): new documents answer no IPersistFile (0 ends it).
using DocWithoutPersistFileFn = void (*)(int);
// comsrv_doc_last_storage(): the name of the storage last given to InitNew or Load (malloc'd).
using DocLastStorageFn = char* (*)();

}  // namespace comsrv
