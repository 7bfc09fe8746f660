-- A private test/demo session only sees the virtual nodes its user creates: the
-- machine's own sound cards and cameras stay with the user's real session.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
