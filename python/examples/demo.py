"""The module's main job, end to end: `make demo` runs this file.

Starts the local push service on 127.0.0.1 and drives a PushNotificationManager
against it with the stream transport and then the connection transport,
printing each step (see host.py).  Needs the built module on PYTHONPATH:

    PYTHONPATH=build-demo/python /usr/bin/python3 python/examples/demo.py [-v]

-v also prints the module's own INFO and ERROR log lines.

Without the module (or its push-service bindings) it fails, after checking
the local push service on its own so that the output still shows what works.
"""

import sys
import threading

import fake_push_service
import host


def fallback(reason: str) -> int:
    print("The demo needs the module's push-service bindings: %s." % reason)
    print("Checking the local push service on its own instead:")
    for line in fake_push_service.self_check():
        print("  " + line)
    if threading.active_count() != 1:
        print("FAILED: the local push service left threads running")
        return 1
    print("local push service: every endpoint answered as expected, all threads stopped")
    # The module's job was not shown: that is a failed demo, whatever the service did.
    print("FAILED: %s" % reason)
    return 1


def main() -> int:
    try:
        import zerin  # noqa: F401
    except ModuleNotFoundError as e:
        if e.name != "zerin":
            raise
        return fallback("the module zerin is not built")
    if host.ZERIN_IMPORT_ERROR is not None:
        return fallback("zerin is built, but %s" % host.ZERIN_IMPORT_ERROR)
    return host.main(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
