// The whole public interface of the conditions-database layer.
#pragma once

#include "cool/ChannelSelection.h"
#include "cool/Copy.h"
#include "cool/DatabaseSvcFactory.h"
#include "cool/Exception.h"
#include "cool/FolderSpecification.h"
#include "cool/IDatabase.h"
#include "cool/IFolder.h"
#include "cool/NodeList.h"
#include "cool/Record.h"
#include "cool/Settings.h"
#include "cool/Types.h"
