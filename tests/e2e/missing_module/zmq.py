# Stands in for a module the machine lacks: first on PYTHONPATH, it makes the
# feed simulator end at once on its first import, as it does where
# python3-zmq is not installed.
raise ModuleNotFoundError("No module named 'zmq'", name="zmq")
