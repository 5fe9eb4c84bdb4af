// The process-wide feature-list notifier and the four hand-over exports.
#include "Qstore32.h"

// Passes feature events on to callbacks registered on one process-wide object. Each callback
// setter stores a function with a value, and the matching method calls that function with the
// value, or does nothing when the function is null. The C exports go through the same object and
// return 0 either way, so a callback must be set before the events it should see.
CQFEATFeatureList::CQFEATFeatureList() = default;
CQFEATFeatureList::CQFEATFeatureList(const CQFEATFeatureList& other) = default;
CQFEATFeatureList& CQFEATFeatureList::operator=(const CQFEATFeatureList& other) = default;
CQFEATFeatureList::~CQFEATFeatureList() = default;

CQFEATFeatureList* CQFEATFeatureList::GetList() {
  static CQFEATFeatureList list;
  return &list;
}

void CQFEATFeatureList::SetMethod(int number) { m_method = number; }
void CQFEATFeatureList::SetCallBackAdd(AddFn fn, long value) {
  m_add = fn;
  m_addValue = value;
}
void CQFEATFeatureList::SetCallBackDelete(DeleteFn fn, long value) {
  m_delete = fn;
  m_deleteValue = value;
}
void CQFEATFeatureList::SetCallBackUpdate(UpdateFn fn, long value) {
  m_update = fn;
  m_updateValue = value;
}
void CQFEATFeatureList::SetCallBackCatia(CatiaFn fn, long value) {
  m_catia = fn;
  m_catiaValue = value;
}
// Whichever of this and SetCallBackCatia runs last sets the value for both: after 5 and then 7,
// both callbacks receive 7.
void CQFEATFeatureList::SetCallBackCatiaCommentPage(PageFn fn, long value) {
  m_page = fn;
  m_catiaValue = value;  // shared with the Catia callback
}
void CQFEATFeatureList::SetCallBackCatiaExport(ExportFn fn, long value) {
  m_export = fn;
  m_exportValue = value;
}

void CQFEATFeatureList::AddFeature(gentStru* g) {
  if (m_add) m_add(g, m_addValue);
}
void CQFEATFeatureList::UpdateFeature(gentStru* g) {
  if (m_update) m_update(g, m_updateValue);
}
// Returns the callback's own result; 0 is also the answer when no callback is set.
int CQFEATFeatureList::DeleteFeature(const XTAG* tag) {
  return m_delete ? m_delete(tag, m_deleteValue) : 0;
}
// A null entity still reaches the callback, as a null tag, so the callback must accept null.
int CQFEATFeatureList::DeleteFeature(const gentStru* g) { return DeleteFeature(g ? &g->tag : nullptr); }
void CQFEATFeatureList::AddCatiaFeature(void* holder) {
  if (m_catia) m_catia(holder, m_catiaValue);
}
void CQFEATFeatureList::AddCatiaFeatureList(void* list) {
  if (m_catia) m_catia(list, m_catiaValue);
}
void CQFEATFeatureList::AddCatiaCommentsPage(int count, void* pages) {
  if (m_page) m_page(count, pages, m_catiaValue);
}
void CQFEATFeatureList::GetFeatureListToExport(void* list) {
  if (m_export) m_export(list, m_exportValue);
}

extern "C" {

int CatiaGentInsert(void* holder) {
  CQFEATFeatureList::GetList()->AddCatiaFeature(holder);
  return 0;
}
int InsertCatiaFeatureList(void* list) {
  CQFEATFeatureList::GetList()->AddCatiaFeatureList(list);
  return 0;
}
int InsertCatiaCommentsPage(int count, void* pages) {
  CQFEATFeatureList::GetList()->AddCatiaCommentsPage(count, pages);
  return 0;
}
int GetFeatureListToExport(void* list) {
  CQFEATFeatureList::GetList()->GetFeatureListToExport(list);
  return 0;
}

}  // extern "C"
