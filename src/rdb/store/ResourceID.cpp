/*
 * Builds the text form of a resource identifier, adding the key words only when a key is set, and
 * streams that same text.
 */
#include "rdb/store/ResourceID.h"

#include <ostream>

String ResourceID_t::ToText() const {
  if (m_Key.IsNull()) return StringPrintf("[ResourceID %u:%u]", m_nType, m_nInstance);
  return StringPrintf("[ResourceID %u:%u %08x%08x%08x%08x]", m_nType, m_nInstance, m_Key.m_aWords[0], m_Key.m_aWords[1],
                      m_Key.m_aWords[2], m_Key.m_aWords[3]);
}

std::ostream& operator<<(std::ostream& stream, const ResourceID_t& id) { return stream << id.ToText(); }
