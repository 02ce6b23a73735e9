-- A small pharmacy ERP as a site might run it: goods with makers, prices, stock lots in two warehouses,
-- purchases from suppliers, sales to customers. Loaded into a private MariaDB as root; running it again
-- starts the sample over. Document dates count back from the day it is loaded, so the recent purchases and
-- sales always fall inside the reporting window; one purchase lies outside it on purpose.
SET NAMES utf8mb4;
DROP DATABASE IF EXISTS demo_pharmacy;
CREATE DATABASE demo_pharmacy CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
-- The account the ERP configuration names: it may read the sample and nothing else.
CREATE USER IF NOT EXISTS 'demo_erp'@'127.0.0.1' IDENTIFIED BY 'Demo-ERP-2024';
CREATE USER IF NOT EXISTS 'demo_erp'@'localhost' IDENTIFIED BY 'Demo-ERP-2024';
GRANT SELECT ON demo_pharmacy.* TO 'demo_erp'@'127.0.0.1';
GRANT SELECT ON demo_pharmacy.* TO 'demo_erp'@'localhost';
FLUSH PRIVILEGES;
USE demo_pharmacy;

CREATE TABLE maker (
  maker_code VARCHAR(16) NOT NULL PRIMARY KEY,
  maker_name VARCHAR(100) NOT NULL
);
INSERT INTO maker VALUES
 ('M001', '华康制药有限公司'),
 ('M002', '北方药业股份有限公司'),
 ('M003', '南岭中药饮片厂'),
 ('M004', '康源生物制药有限公司'),
 ('M005', '瑞安医疗器械有限公司');

-- online_flag: sold through the web shop (its codes are what the cloud asks for).
CREATE TABLE goods (
  goods_id INT NOT NULL PRIMARY KEY,
  goods_code VARCHAR(16) NOT NULL UNIQUE,
  goods_name VARCHAR(100) NOT NULL,
  spec VARCHAR(50) NULL,
  unit VARCHAR(8) NULL,
  maker_code VARCHAR(16) NOT NULL,
  barcode VARCHAR(20) NULL,
  approval_no VARCHAR(40) NULL,
  insurance_code VARCHAR(40) NULL,
  scope_name VARCHAR(40) NULL,
  status VARCHAR(8) NOT NULL,
  online_flag TINYINT NOT NULL,
  updated_at DATETIME NOT NULL
);
INSERT INTO goods VALUES
 (1001, 'YP0001', '阿莫西林胶囊', '0.25g*24粒', '盒', 'M001', '6901234560011', '国药准字H20230001', 'XJ01CAA040E001010100001', '化学药制剂', '正常', 1, '2024-01-15 09:30:00'),
 (1002, 'YP0002', '布洛芬缓释胶囊', '0.3g*20粒', '盒', 'M002', '6901234560028', '国药准字H20230002', 'XM01AEB051E002010100002', '化学药制剂', '正常', 1, '2024-01-15 09:30:00'),
 (1003, 'YP0003', '板蓝根颗粒', '10g*20袋', '袋', 'M003', '6901234560035', '国药准字Z20230003', 'ZA01BAB0001010100003', '中成药', '正常', 1, '2024-02-01 14:00:00'),
 (1004, 'YP0004', '复方甘草片', '100片', '瓶', 'M002', '6901234560042', '国药准字H20230004', NULL, '化学药制剂', '正常', 1, '2024-02-01 14:00:00'),
 (1005, 'YP0005', '维生素C片', '0.1g*100片', '瓶', 'M004', '6901234560059', '国药准字H20230005', 'XA11GAA0001010100005', '化学药制剂', '正常', 1, '2024-02-20 10:15:00'),
 (1006, 'YP0006', '感冒灵颗粒', '10g*9袋', '盒', 'M003', '6901234560066', '国药准字Z20230006', 'ZA01AAB0002010100006', '中成药', '正常', 1, '2024-03-01 08:00:00'),
 (1007, 'YP0007', '蒙脱石散', '3g*10袋', '盒', 'M004', '6901234560073', '国药准字H20230007', 'XA07BCA0003010100007', '化学药制剂', '正常', 1, '2024-03-01 08:00:00'),
 (1008, 'YP0008', '氯雷他定片', '10mg*6片', '盒', 'M001', '6901234560080', '国药准字H20230008', 'XR06AXC0004010100008', '化学药制剂', '正常', 1, '2024-03-10 16:45:00'),
 (1009, 'YP0009', '医用外科口罩', '17.5cm*9.5cm 10只', '包', 'M005', '6901234560097', '械注准20232140009', NULL, '医疗器械', '正常', 1, '2024-03-10 16:45:00'),
 (1010, 'YP0010', '枸杞子', '250g', '袋', 'M003', NULL, NULL, NULL, '中药饮片', '停售', 0, '2024-03-12 11:20:00');

-- wholesale_price: to downstream pharmacies; chain_price: to chain members buying directly; retail_price:
-- the suggested shelf price.
CREATE TABLE goods_price (
  goods_id INT NOT NULL PRIMARY KEY,
  wholesale_price DECIMAL(12,2) NOT NULL,
  chain_price DECIMAL(12,2) NOT NULL,
  retail_price DECIMAL(12,2) NULL,
  updated_at DATETIME NOT NULL
);
INSERT INTO goods_price VALUES
 (1001, 9.80, 9.20, 15.50, '2024-03-01 09:00:00'),
 (1002, 18.60, 17.50, 26.80, '2024-03-01 09:00:00'),
 (1003, 12.00, 11.40, 18.00, '2024-03-01 09:00:00'),
 (1004, 4.50, 4.20, 7.00, '2024-03-01 09:00:00'),
 (1005, 3.20, 3.00, 5.50, '2024-03-01 09:00:00'),
 (1006, 10.50, 9.90, 16.00, '2024-03-01 09:00:00'),
 (1007, 13.80, 13.00, 21.00, '2024-03-01 09:00:00'),
 (1008, 16.00, 15.20, NULL, '2024-03-01 09:00:00'),
 (1009, 6.50, 6.00, 9.90, '2024-03-01 09:00:00'),
 (1010, 28.00, 26.00, 39.00, '2024-03-01 09:00:00');

CREATE TABLE warehouse (
  warehouse_code VARCHAR(8) NOT NULL PRIMARY KEY,
  warehouse_name VARCHAR(50) NOT NULL
);
INSERT INTO warehouse VALUES ('WH01', '总部仓库'), ('WH02', '城东配送仓');

CREATE TABLE supplier (
  supplier_code VARCHAR(16) NOT NULL PRIMARY KEY,
  supplier_name VARCHAR(100) NOT NULL
);
INSERT INTO supplier VALUES
 ('GYS001', '华康医药商业有限公司'),
 ('GYS002', '瑞林医药物流有限公司'),
 ('GYS003', '南岭药材经营部');

-- Each batch of a good once, with its dates; production lies 100 to 420 days back, so every batch is still
-- within its shelf life on the day the sample is loaded.
CREATE TABLE goods_batch (
  goods_id INT NOT NULL,
  batch_no VARCHAR(32) NOT NULL,
  supplier_code VARCHAR(16) NOT NULL,
  production_date DATE NOT NULL,
  valid_until DATE NOT NULL,
  PRIMARY KEY (goods_id, batch_no)
);
INSERT INTO goods_batch
  SELECT goods_id, batch_no, supplier_code, CURDATE() - INTERVAL made_days_ago DAY,
         CURDATE() - INTERVAL made_days_ago DAY + INTERVAL shelf_months MONTH - INTERVAL 1 DAY
  FROM (SELECT 1001 goods_id, 'A23051' batch_no, 'GYS001' supplier_code, 420 made_days_ago, 30 shelf_months
        UNION ALL SELECT 1001, 'A24012', 'GYS001', 150, 30
        UNION ALL SELECT 1002, 'B2309011', 'GYS002', 260, 24
        UNION ALL SELECT 1003, 'Z231020', 'GYS003', 180, 24
        UNION ALL SELECT 1004, 'F230801', 'GYS002', 330, 36
        UNION ALL SELECT 1005, 'VC240105', 'GYS001', 110, 24
        UNION ALL SELECT 1006, 'G231201', 'GYS003', 240, 24
        UNION ALL SELECT 1006, 'G240110', 'GYS003', 100, 24
        UNION ALL SELECT 1007, 'MT231115', 'GYS002', 200, 36
        UNION ALL SELECT 1008, 'LL230920', 'GYS001', 300, 24
        UNION ALL SELECT 1009, 'KZ240201', 'GYS002', 120, 24
        UNION ALL SELECT 1010, 'GQ231001', 'GYS003', 280, 24) AS batches;

-- One row per batch and warehouse; a batch may lie in both warehouses.
CREATE TABLE stock_lot (
  lot_id INT NOT NULL PRIMARY KEY,
  goods_id INT NOT NULL,
  batch_no VARCHAR(32) NOT NULL,
  warehouse_code VARCHAR(8) NOT NULL,
  inbound_date DATE NOT NULL,
  qty INT NOT NULL,
  updated_at DATETIME NOT NULL
);
INSERT INTO stock_lot
  SELECT lot_id, l.goods_id, l.batch_no, warehouse_code, b.production_date + INTERVAL 20 DAY, qty,
         CURDATE() - INTERVAL 1 DAY + INTERVAL 18 HOUR
  FROM (SELECT 1 lot_id, 1001 goods_id, 'A23051' batch_no, 'WH01' warehouse_code, 120 qty
        UNION ALL SELECT 2, 1001, 'A23051', 'WH02', 36
        UNION ALL SELECT 3, 1001, 'A24012', 'WH01', 176
        UNION ALL SELECT 4, 1002, 'B2309011', 'WH01', 80
        UNION ALL SELECT 5, 1003, 'Z231020', 'WH01', 130
        UNION ALL SELECT 6, 1004, 'F230801', 'WH02', 48
        UNION ALL SELECT 7, 1005, 'VC240105', 'WH01', 250
        UNION ALL SELECT 8, 1006, 'G231201', 'WH01', 60
        UNION ALL SELECT 9, 1006, 'G240110', 'WH02', 60
        UNION ALL SELECT 10, 1007, 'MT231115', 'WH01', 75
        UNION ALL SELECT 11, 1008, 'LL230920', 'WH01', 0
        UNION ALL SELECT 12, 1009, 'KZ240201', 'WH02', 400
        UNION ALL SELECT 13, 1010, 'GQ231001', 'WH01', 40) AS l
  JOIN goods_batch b ON b.goods_id = l.goods_id AND b.batch_no = l.batch_no;

CREATE TABLE purchase_order (
  doc_no VARCHAR(20) NOT NULL PRIMARY KEY,
  supplier_code VARCHAR(16) NOT NULL,
  purchase_date DATE NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE TABLE purchase_line (
  doc_no VARCHAR(20) NOT NULL,
  line_no INT NOT NULL,
  goods_id INT NOT NULL,
  batch_no VARCHAR(32) NOT NULL,
  qty DECIMAL(12,2) NOT NULL,
  price DECIMAL(12,2) NOT NULL,
  PRIMARY KEY (doc_no, line_no)
);
INSERT INTO purchase_order VALUES
 ('CGRK0001', 'GYS001', CURDATE() - INTERVAL 380 DAY, CURDATE() - INTERVAL 380 DAY + INTERVAL 10 HOUR),
 ('CGRK0002', 'GYS001', CURDATE() - INTERVAL 40 DAY, CURDATE() - INTERVAL 40 DAY + INTERVAL 10 HOUR),
 ('CGRK0003', 'GYS002', CURDATE() - INTERVAL 25 DAY, CURDATE() - INTERVAL 25 DAY + INTERVAL 14 HOUR),
 ('CGRK0004', 'GYS003', CURDATE() - INTERVAL 9 DAY, CURDATE() - INTERVAL 9 DAY + INTERVAL 9 HOUR);
INSERT INTO purchase_line VALUES
 ('CGRK0001', 1, 1001, 'A23051', 200.00, 9.10),
 ('CGRK0002', 1, 1001, 'A24012', 200.00, 9.10),
 ('CGRK0002', 2, 1005, 'VC240105', 300.00, 2.90),
 ('CGRK0002', 3, 1008, 'LL230920', 20.00, 14.60),
 ('CGRK0003', 1, 1002, 'B2309011', 100.00, 16.90),
 ('CGRK0003', 2, 1007, 'MT231115', 80.00, 12.50),
 ('CGRK0003', 3, 1009, 'KZ240201', 500.00, 5.60),
 ('CGRK0004', 1, 1003, 'Z231020', 150.00, 10.80),
 ('CGRK0004', 2, 1006, 'G240110', 60.00, 9.30);

CREATE TABLE customer (
  customer_code VARCHAR(16) NOT NULL PRIMARY KEY,
  customer_name VARCHAR(100) NOT NULL,
  customer_type VARCHAR(20) NOT NULL,
  address VARCHAR(200) NULL,
  phone VARCHAR(30) NULL,
  credit_code VARCHAR(18) NULL,
  contact_name VARCHAR(20) NULL,
  updated_at DATETIME NOT NULL
);
INSERT INTO customer VALUES
 ('KH001', '仁心大药房（中山路店）', '单体药店', '青州市中山路88号', '0536-8123456', '91370781MA3C000011', '王丽', '2024-01-08 10:00:00'),
 ('KH002', '百合连锁药房有限公司', '连锁药店', '青州市云门山路16号', '0536-8234567', '91370781MA3C000022', '李强', '2024-01-08 10:00:00'),
 ('KH003', '青州市东关社区卫生服务站', '基层医疗机构', '青州市东关街3号', '0536-8345678', '12370781MB1C000033', '赵敏', '2024-02-14 15:30:00'),
 ('KH004', '安泰诊所', '诊所', '青州市范公亭西路21号', NULL, NULL, '陈医生', '2024-02-20 09:10:00');

CREATE TABLE sales_order (
  doc_no VARCHAR(20) NOT NULL PRIMARY KEY,
  customer_code VARCHAR(16) NOT NULL,
  sales_date DATE NOT NULL,
  delivery_address VARCHAR(200) NULL,
  updated_at DATETIME NOT NULL
);
CREATE TABLE sales_line (
  doc_no VARCHAR(20) NOT NULL,
  line_no INT NOT NULL,
  goods_id INT NOT NULL,
  batch_no VARCHAR(32) NOT NULL,
  qty DECIMAL(12,2) NOT NULL,
  unit_price DECIMAL(12,2) NOT NULL,
  PRIMARY KEY (doc_no, line_no)
);
INSERT INTO sales_order VALUES
 ('XSCK0001', 'KH001', CURDATE() - INTERVAL 30 DAY, '青州市中山路88号', CURDATE() - INTERVAL 30 DAY + INTERVAL 16 HOUR),
 ('XSCK0002', 'KH002', CURDATE() - INTERVAL 18 DAY, '青州市云门山路16号 收货：李强', CURDATE() - INTERVAL 18 DAY + INTERVAL 11 HOUR),
 ('XSCK0003', 'KH003', CURDATE() - INTERVAL 6 DAY, NULL, CURDATE() - INTERVAL 6 DAY + INTERVAL 15 HOUR),
 ('XSCK0004', 'KH001', CURDATE() - INTERVAL 2 DAY, '青州市中山路88号', CURDATE() - INTERVAL 2 DAY + INTERVAL 10 HOUR);
INSERT INTO sales_line VALUES
 ('XSCK0001', 1, 1001, 'A23051', 40.00, 9.80),
 ('XSCK0001', 2, 1003, 'Z231020', 20.00, 12.00),
 ('XSCK0002', 1, 1002, 'B2309011', 20.00, 17.50),
 ('XSCK0002', 2, 1005, 'VC240105', 50.00, 3.00),
 ('XSCK0002', 3, 1006, 'G231201', 30.00, 9.90),
 ('XSCK0003', 1, 1009, 'KZ240201', 100.00, 6.50),
 ('XSCK0003', 2, 1007, 'MT231115', 5.00, 13.80),
 ('XSCK0004', 1, 1001, 'A24012', 24.00, 9.80),
 ('XSCK0004', 2, 1004, 'F230801', 12.00, 4.50);
