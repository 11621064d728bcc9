"""A client of the conditions server on its MQTT 5 network.

    from conditions_client import Client
    with Client() as c:                      # DIM_BROKER, DIM_BROKER_USERNAME, ... as condctl
        for folder in c.folders():
            print(folder.path, folder.condition)
"""

from .client import Client
from .errors import (BrokerError, ConditionsError, ConfigError, NoAnswer, NotFound, ReadError,
                     Refused, Timeout)
from .objects import (KEY_MAX, Answer, Change, Folder, Object, ServerInfo, ServiceInfo)
from .settings import Settings
from .wire import escaped

__version__ = "0.1.0"

__all__ = ["Answer", "BrokerError", "Change", "Client", "ConditionsError", "ConfigError",
           "Folder", "KEY_MAX", "NoAnswer", "NotFound", "Object", "ReadError", "Refused",
           "ServerInfo", "ServiceInfo", "Settings", "Timeout", "escaped"]
