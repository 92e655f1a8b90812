"""Greenlets under AddressSanitizer: `tell_asan_of_greenlet_switches()`,
called once in a process that runs greenlets over the module (the greenlet
host, and the test of entries that end in any order).

Not a test file: the tests import it.
"""


def tell_asan_of_greenlet_switches():
    """Under AddressSanitizer (its runtime preloaded), gives every greenlet
    a fake stack of its own, swapped at every switch.

    Greenlets share the thread's stack: a switch copies the stack slices of
    one greenlet out and another's back in, without a word to the sanitizer.
    Frames of the module that a waiting greenlet leaves on the stack keep
    their redzones poisoned under the next greenlet's frames, and the
    copying itself reads them.  With `detect_stack_use_after_return=1`
    (the tests that run greenlets set it) the module's frames live on the fake
    stack instead, out of the copied range; but a fake stack is collected
    below the current stack pointer, which would free the frames of a
    greenlet that waits deeper down, unless each greenlet has its own.
    Nothing of the module's own checking is turned off."""
    import ctypes
    import resource
    import greenlet

    process = ctypes.CDLL(None)
    try:
        start_switch = process.__sanitizer_start_switch_fiber
        finish_switch = process.__sanitizer_finish_switch_fiber
    except AttributeError:       # no sanitizer runtime in this process
        return False
    start_switch.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p, ctypes.c_size_t]
    finish_switch.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                              ctypes.POINTER(ctypes.c_size_t)]
    # Every greenlet runs on the main thread's stack, whose bounds are
    # those the sanitizer took at start-up: the end of the [stack] mapping
    # and the stack limit below it (checked at the first switch).
    with open("/proc/self/maps") as maps:
        top = [int(line.split("-")[1].split()[0], 16) for line in maps
               if line.rstrip().endswith("[stack]")][0]
    size = resource.getrlimit(resource.RLIMIT_STACK)[0]
    bottom = top - size
    fake_stacks = {}             # waiting greenlet -> its fake stack

    def switched(event, args):
        origin, target = args
        if origin.dead:          # its fake stack goes with it
            start_switch(None, bottom, size)
        else:
            kept = ctypes.c_void_p()
            start_switch(ctypes.byref(kept), bottom, size)
            fake_stacks[origin] = kept.value
        old_bottom, old_size = ctypes.c_void_p(), ctypes.c_size_t()
        finish_switch(fake_stacks.pop(target, None), ctypes.byref(old_bottom),
                      ctypes.byref(old_size))
        if (old_bottom.value, old_size.value) != (bottom, size):
            raise SystemExit("asan_greenlets: the sanitizer's stack is [%#x, +%#x), not [%#x, +%#x)"
                             % (old_bottom.value or 0, old_size.value, bottom, size))
    greenlet.settrace(switched)
    return True
