# The scripted peer is a Python script next to the tests; certificates are
# made at run time with the openssl command.
set_tests_properties(httpclient PROPERTIES TIMEOUT 300)
