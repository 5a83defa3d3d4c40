-- Device preferences share the key/value table; this keeps them from
-- outliving their project.

CREATE TRIGGER project_device_cleanup
AFTER DELETE ON projects
BEGIN
  DELETE FROM app_settings WHERE key = 'project_device:' || OLD.id;
END;
