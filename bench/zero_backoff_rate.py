"""How fast a manager whose backoff settings are all 0 retries a failing service.

The example host (python/examples/host.py: its event loop, its executor, its
http.client workers) drives one manager against the local push service
(python/examples/fake_push_service.py), which answers every request 503.
The three backoff settings are 0, their default: every retry is due at once.
For each transport it starts the manager twice, for --seconds each:

  first start   with empty data: the failing request is the registration
                (the token request, or the check-in), retried silently;
  stored data   with data Start reuses: the failing request is the stream,
                and the connection callback hears each failure.

It prints, per case, the requests the service saw per second, the calls
the connection callback heard, the routes and answers the service saw, the
statuses heard and the soft assertions reported (three: one per backoff
setting of 0).  Needs the built module on PYTHONPATH:

    PYTHONPATH=build-rel/python /usr/bin/python3 bench/zero_backoff_rate.py [--seconds S]
        [--executor loop|inline]

--executor inline runs a closure due at once inside ScheduleWork (the
manager takes it as due on a later turn); the default posts it to the loop.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "python", "examples"))

import fake_push_service as fps  # noqa: E402
import host  # noqa: E402

API_KEY, APP = "your-api-key", "org.example.app"


class InlineExecutor(host.HostTaskExecutor):
    """Runs a closure due at once inside ScheduleWork; posts the others."""

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        if delay_ms <= 0:
            schedule_work_closure()
        else:
            super().ScheduleWork(delay_ms, location, schedule_work_closure)


def stored(transport):
    auth = host.QmxAuthData()
    if transport == "stream":
        assert auth.token.ParseFromString(fps.token_record("T1", 1))
    else:
        assert auth.credentials.ParseFromString(fps.credentials_record("1111", "2222", "v1"))
        assert auth.token.ParseFromString(fps.token_record("R1", 10 ** 13))
    return auth


def run(transport, auth_data, seconds, executor_class):
    with fps.FakePushService(api_key=API_KEY, app=APP) as service:
        for route in fps.ROUTES:
            service.always(route, fps.Reply(503))
        service.issue_stream_token("T1")            # the stored data, as if issued
        service.add_device("1111", "2222", "v1")
        h = host.Host()
        h.executor = executor_class(h.loop)
        options = (host.stream_options(service.base_uri) if transport == "stream" else
                   host.connection_options(service.base_uri, api_key=API_KEY, app=APP))
        options.exponential_backoff_start_ms = 0
        options.exponential_backoff_limit_ms = 0
        options.exponential_backoff_multiplier = 0
        heard = []
        h.create_manager(options)
        began = time.monotonic()
        h.call(h.manager.Start, auth_data, -1, lambda status, _: heard.append(int(status)),
               lambda topic, version: None, lambda status: None)
        time.sleep(seconds)
        h.shutdown()
        elapsed = time.monotonic() - began
        routes = sorted({"%s %s" % (r.route, r.status) for r in service.requests})
        statuses = sorted({host.status_name(host.Status(s)) for s in heard})
        return (len(service.requests) / elapsed, len(heard), routes, statuses,
                len(h.metrics.assertions))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--executor", choices=("loop", "inline"), default="loop")
    args = parser.parse_args(argv)
    if host.ZERIN_IMPORT_ERROR is not None:
        sys.exit("the module is not built: %s" % host.ZERIN_IMPORT_ERROR)
    executor_class = InlineExecutor if args.executor == "inline" else host.HostTaskExecutor
    provider = host.HostInstrumentationProvider()  # keeps the log lines quiet
    host.Instrumentation.Initialize(provider)
    print("%-10s %-12s %10s %7s  %s" % ("transport", "start", "requests/s", "heard",
                                        "routes; statuses heard; soft assertions"))
    for transport in ("stream", "connection"):
        for name, auth in (("first", host.QmxAuthData()), ("stored data", stored(transport))):
            rate, heard, routes, statuses, assertions = run(transport, auth, args.seconds,
                                                            executor_class)
            print("%-10s %-12s %10.0f %7d  %s; %s; %d" % (
                transport, name, rate, heard, " ".join(routes), " ".join(statuses) or "-",
                assertions))
            provider.lines.clear()


if __name__ == "__main__":
    main(sys.argv[1:])
