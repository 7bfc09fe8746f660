-- No system bus in a private session: keep the Bluetooth monitor from trying.
bluez_monitor.enabled = false
