// RDBServerSource_c: the source of kind 1 that would read resources from an RDB server. Its
// creation needs a development project configuration that the update manager never has, so
// CreateRDBServerSource logs why and returns none; GetServerDatasetName / GetServerHostName
// (ResourceManager.h) then answer the empty string. Called once by CreateResourceManager.
#pragma once

#include "core/String.h"
#include "rdb/store/RDBSource.h"

class RDBServerSource_c : public RDBSource_c {
 public:
  RDBServerSource_c() : RDBSource_c("RDB Server Source") {}
  uint32_t GetKind() const override { return RDBSOURCEKIND_Server; }
  const String& GetDatasetName() const { return m_DatasetName; }
  const String& GetHostName() const { return m_HostName; }

 protected:
  String m_DatasetName;
  String m_HostName;
};

// Logs the missing project configuration (level 4, "ResourceManager") and returns nullptr.
[[nodiscard]] RDBServerSource_c* CreateRDBServerSource();
