"""GLib's main-loop timeout, kept so that a test can run what was scheduled."""

scheduled = []


def timeout_add_seconds(seconds, callback, *args):
    scheduled.append((seconds, callback, args))
    return len(scheduled)


def run_scheduled():
    """Runs every scheduled callback once, as the main loop would when they are due."""
    due = list(scheduled)
    scheduled.clear()
    for _seconds, callback, args in due:
        callback(*args)
