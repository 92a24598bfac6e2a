#!/usr/bin/python3
"""Removes from the desktop's Secret Service every item whose "service" attribute is the given one,
and prints how many it removed. Used by run.sh for the secrets of its own demo run."""
import sys

import dbus

SECRETS = "org.freedesktop.secrets"


def main():
    if len(sys.argv) != 2 or not sys.argv[1]:
        print("usage: clear-secrets.py SERVICE", file=sys.stderr)
        return 2
    try:
        bus = dbus.SessionBus()
        service = bus.get_object(SECRETS, "/org/freedesktop/secrets")
        unlocked, locked = service.SearchItems({"service": sys.argv[1]},
                                               dbus_interface="org.freedesktop.Secret.Service")
    except dbus.DBusException as e:
        # No Secret Service: the agent kept its secrets in memory only.
        print("no Secret Service (%s): nothing to remove" % e.get_dbus_name(), file=sys.stderr)
        return 0
    removed = 0
    for path in list(unlocked) + list(locked):
        prompt = bus.get_object(SECRETS, path).Delete(dbus_interface="org.freedesktop.Secret.Item")
        if prompt == "/":
            removed += 1
        else:
            print("the keyring asks before removing %s; left in place" % path, file=sys.stderr)
    print(removed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
